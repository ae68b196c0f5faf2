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

python3 - "$work" "$size_mb" "$pages" <<'PY'
import os, random, sys
work, size, pages = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3])
rng = random.Random(1998)
plain = "the of and to in is for that with on as by this are from at or page menu home news".split()
accented = ["caf\u00e9", "Malm\u00f6", "\u00e5r", "se\u00f1or", "cr\u00e8me", "\u00a9", "na\u00efve"]
lines = []
while sum(map(len, lines)) < (1 << 20):
    words = [rng.choice(accented) if rng.random() < 0.125 else rng.choice(plain) for _ in range(rng.randint(6, 14))]
    lines.append("<p>" + " ".join(words) + "</p>")
chunk = "\r\n".join(lines).encode("cp1252") + b"\r\n"
with open(os.path.join(work, "big.htm"), "wb") as f:
    for _ in range(size // len(chunk) + 1):
        f.write(chunk)
    f.truncate(size)
os.mkdir(os.path.join(work, "pages"))
for i in range(pages):
    with open(os.path.join(work, "pages", f"p{i:05}.htm"), "wb") as f:
        f.write(chunk[(i * 997) % (1 << 19):][: 50 << 10])
PY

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
