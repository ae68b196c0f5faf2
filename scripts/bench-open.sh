#!/usr/bin/env bash
# Opens a large page in the window (offscreen) with two builds side by side,
# rounds interleaved; prints each round's time and memory and the ratios B / A.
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

python3 - "$work/big.htm" "$size_mb" <<'PY'
import sys
line = "<p>Caf\xe9 cr\xe8me br\xfbl\xe9e, \xa9 1998 &amp; na\xefve fa\xe7ade \xe0 la r\xe9sum\xe9.</p>\r\n".encode("latin-1")
with open(sys.argv[1], "wb") as f:
    f.write(line * (int(sys.argv[2]) * (1 << 20) // len(line)))
PY
printf 'small\r\n' > "$work/small.htm"

declare -A secs times_size
for ((r = 1; r <= rounds; r++)); do
  for side in a b; do
    out=$("${!side}" "$work/big.htm" "$work/small.htm" 2>/dev/null)
    printf '%s: %s\n' "${side^^}" "$out"
    # "... opened in 1.52 s; ... (6.0 times its size) ..."
    secs[$r$side]=$(sed -n 's/.*opened in \([0-9.]*\) s.*/\1/p' <<<"$out")
    times_size[$r$side]=$(sed -n 's/.*(\([0-9.]*\) times its size).*/\1/p' <<<"$out")
  done
  printf '  round %d, B / A: time %.2f, memory %.2f\n' "$r" \
    "$(echo "${secs[${r}b]} / ${secs[${r}a]}" | bc -l)" "$(echo "${times_size[${r}b]} / ${times_size[${r}a]}" | bc -l)"
done
