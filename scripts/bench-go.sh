#!/usr/bin/env bash
# Times Go in the window (offscreen) against amperize-cli over the same files:
# COUNT generated pages of SIZE_KB each, backups on, flushed to disk.
# Usage: bench-go.sh BUILD_DIR [COUNT] [SIZE_KB]
set -euo pipefail
build=$(cd "${1:?usage: bench-go.sh BUILD_DIR [COUNT] [SIZE_KB]}" && pwd)
count=${2:-2000}
size_kb=${3:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/pages" "$count" "$size_kb" <<'PY'
import os, random, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) << 10
os.makedirs(folder)
rng = random.Random(7)
words = "the of and page menu caf\u00e9 Malm\u00f6 se\u00f1or cr\u00e8me \u00a9 home news link".split()
lines = []
while sum(map(len, lines)) < size:
    lines.append("<p>" + " ".join(rng.choice(words) for _ in range(10)) + "</p>")
page = ("\r\n".join(lines).encode("cp1252") + b"\r\n")[:size]
for i in range(count):
    with open(os.path.join(folder, f"page{i:05d}.htm"), "wb") as f:
        f.write(page)
PY

run_window() { QT_QPA_PLATFORM=offscreen "$build/bench/go_run" "$1" 2>"$work/summary"; }
run_cli() {
  local s e
  s=$(date +%s.%N)
  (cd "$1" && "$build/app/amperize-cli" -q -- *.htm)
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
}

best_window="" best_cli=""
for _ in 1 2 3; do
  rm -rf "$work/w" "$work/c"
  cp -r "$work/pages" "$work/w"
  cp -r "$work/pages" "$work/c"
  sync
  t=$(run_window "$work/w")
  [ -z "$best_window" ] || [ "$(echo "$t < $best_window" | bc -l)" = 1 ] && best_window=$t
  t=$(run_cli "$work/c")
  [ -z "$best_cli" ] || [ "$(echo "$t < $best_cli" | bc -l)" = 1 ] && best_cli=$t
done
cmp -s <(cd "$work/w" && cat -- *) <(cd "$work/c" && cat -- *) || { echo "window and cli differ"; exit 1; }

printf '%d files of %d KB, backups on\n' "$count" "$size_kb"
printf 'window Go     %8.3f s   (%s)\n' "$best_window" "$(tail -n 1 "$work/summary")"
printf 'amperize-cli  %8.3f s\n' "$best_cli"
printf 'window / cli  %8.2f\n' "$(echo "$best_window / $best_cli" | bc -l)"
