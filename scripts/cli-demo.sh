#!/usr/bin/env bash
# Converts a copy of examples/ with amperize-cli and shows what changed.
set -euo pipefail
cli=${1:?usage: cli-demo.sh PATH-TO-amperize-cli}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root"/examples/* "$work"/
"$cli" --check "$work"/* || true
"$cli" "$work"/*.htm "$work"/*.html
for f in "$work"/*.htm "$work"/*.html; do
  echo "--- $(basename "$f")"
  diff <(iconv -f WINDOWS-1252 -t UTF-8 "${f%?}_") <(iconv -f WINDOWS-1252 -t UTF-8 "$f") | sed 's/\r$//' || true
done
