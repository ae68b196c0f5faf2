#!/usr/bin/env bash
# Builds amperize-cli.exe and the core tests for Windows and runs them under
# Wine, then the .exe against the Linux build given (its amperize-cli).
# Usage: scripts/test-windows.sh LINUX_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux_cli=$(realpath "$1/app/amperize-cli")
cd "$root"

scripts/build-windows-deps.sh
cmake --preset windows -DAMPERIZE_LINUX_CLI="$linux_cli" >/dev/null
cmake --build --preset windows

# A Wine of its own in the build tree, without the .NET and HTML engines
# (nothing here needs them, and they would be downloaded), and one wineserver
# kept running for all the tests.
export WINEPREFIX=$root/build/windows/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver --kill 2>/dev/null || true
wineserver --persistent=300
trap 'wineserver --kill 2>/dev/null || true' EXIT
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "Making a Wine prefix in $WINEPREFIX"
  wineboot --init >/dev/null 2>&1
fi
# The first program started brings up Wine's own background services, which
# would keep its output open and so hold up whoever reads it: start them here.
wine cmd /c exit </dev/null >/dev/null 2>&1

ctest --test-dir build/windows --output-on-failure
