#!/usr/bin/env bash
# Opens large pages in the window (offscreen) with two builds side by side,
# rounds interleaved: one of many lines, and one written on a single line (a
# quarter of the size); prints each round's time and memory and the ratios B / A.
# Usage: bench-open.sh BUILD_A BUILD_B [ROUNDS] [SIZE_MB]
# (for instance the build before a change as A, and this one as B)
set -euo pipefail
export LC_ALL=C QT_QPA_PLATFORM=offscreen
a=$(cd "${1:?usage: bench-open.sh BUILD_A BUILD_B [ROUNDS] [SIZE_MB]}" && pwd)/bench/open_run
b=$(cd "${2:?usage: bench-open.sh BUILD_A BUILD_B [ROUNDS] [SIZE_MB]}" && pwd)/bench/open_run
rounds=${3:-3}
size_mb=${4:-19}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/lines.htm" "$size_mb" "$work/oneline.htm" <<'PY'
import sys
line = "<p>Caf\xe9 cr\xe8me br\xfbl\xe9e, \xa9 1998 &amp; na\xefve fa\xe7ade \xe0 la r\xe9sum\xe9.</p>\r\n".encode("latin-1")
size = int(sys.argv[2]) * (1 << 20)
with open(sys.argv[1], "wb") as f:
    f.write(line * (size // len(line)))
with open(sys.argv[3], "wb") as f:
    f.write(line.rstrip() * (size // 4 // len(line)))
PY
printf 'small\r\n' > "$work/small.htm"

declare -A secs times_size
for ((r = 1; r <= rounds; r++)); do
  for page in lines oneline; do
    for side in a b; do
      out=$("${!side}" "$work/$page.htm" "$work/small.htm" 2>/dev/null)
      printf '%s, %-7s %s\n' "${side^^}" "$page:" "$out"
      # "... opened in 1.52 s; ... (6.0 times its size) ..."
      secs[$r$page$side]=$(sed -n 's/.*opened in \([0-9.]*\) s.*/\1/p' <<<"$out")
      times_size[$r$page$side]=$(sed -n 's/.*(\([0-9.]*\) times its size).*/\1/p' <<<"$out")
    done
    awk -v r="$r" -v page="$page" -v ta="${secs[$r${page}a]}" -v tb="${secs[$r${page}b]}" \
      -v ma="${times_size[$r${page}a]}" -v mb="${times_size[$r${page}b]}" \
      'BEGIN { printf "  round %d, %s, B / A: time %.2f, memory %.2f\n", r, page, tb / ta, mb / ma }'
  done
done
