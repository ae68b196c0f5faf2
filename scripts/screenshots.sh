#!/usr/bin/env bash
# Starts the windows under Xvfb with a window manager (openbox) and saves PNGs of
# them, frames and captions included, into build/screenshots.
# Usage: screenshots.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/debug}
out=$root/build/screenshots
"$root/scripts/install-deps.sh"
xvfb-run -a -s "-screen 0 1024x768x24" sh -c 'openbox & sleep 1; exec "$1" "$2"' sh "$build/tests/screenshot_tool" "$out"
