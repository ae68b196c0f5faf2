#!/usr/bin/env bash
# Times two builds of amperize-cli side by side, rounds interleaved, on a large
# page in place and on many 50 KB pages with backups; prints medians and the
# ratio B / A. Usage: bench-compare.sh BUILD_A BUILD_B [ROUNDS] [SIZE_MB] [PAGES]
set -euo pipefail
export LC_ALL=C
a=$(cd "${1:?usage: bench-compare.sh BUILD_A BUILD_B [ROUNDS] [SIZE_MB] [PAGES]}" && pwd)/app/amperize-cli
b=$(cd "${2:?usage: bench-compare.sh BUILD_A BUILD_B [ROUNDS] [SIZE_MB] [PAGES]}" && pwd)/app/amperize-cli
rounds=${3:-5}
size_mb=${4:-200}
pages=${5:-2000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$(dirname "$0")/bench-data.py" "$work" "$pages" 50 "$size_mb"

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
median() { sort -g | awk '{v[NR] = $1} END {printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

declare -A times
for ((r = 1; r <= rounds; r++)); do
  for side in a b; do
    cli=${!side}
    cp "$work/big.htm" "$work/copy.htm"
    sync
    times[big_$side]+="$(seconds "$cli" -q --no-backup "$work/copy.htm")"$'\n'
    rm -rf "$work/tree" && cp -r "$work/pages" "$work/tree"
    sync
    times[pages_$side]+="$(seconds "$cli" -q -r "$work/tree")"$'\n'
  done
done

printf '%-34s %9s %9s %7s\n' "median of $rounds rounds" A B "B / A"
for what in big pages; do
  ta=$(printf '%s' "${times[${what}_a]}" | median)
  tb=$(printf '%s' "${times[${what}_b]}" | median)
  label=$([ "$what" = big ] && echo "$size_mb MB page in place" || echo "$pages pages of 50 KB, backups")
  printf '%-34s %8.3fs %8.3fs %7.3f\n' "$label" "$ta" "$tb" "$(echo "$tb / $ta" | bc -l)"
done
