#!/usr/bin/env bash
# Load: one amperize-cli run over many files, and over one large file at two
# sizes (time should be linear, memory flat); and what flushing every file to
# disk costs. Usage: bench-load.sh BUILD_DIR [FILES] [BIG_MB]
set -euo pipefail
export LC_ALL=C
build=$(cd "${1:?usage: bench-load.sh BUILD_DIR [FILES] [BIG_MB]}" && pwd)
files=${2:-10000}
big_mb=${3:-2048}
cli="$build/app/amperize-cli"
for tool in /usr/bin/time eatmydata; do
  command -v "$tool" >/dev/null || apt-get install -y -qq time eatmydata >/dev/null
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

page=$(printf '<p>caf\xe9 Malm\xf6 \xa9 plain words and markup</p>\r\n%.0s' $(seq 1 100))
measure() { # prints "seconds peak_MiB" of a command
  /usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%.2f s, peak %.1f MiB", $1, $2 / 1024}'
}

mkdir "$work/many"
for i in $(seq -w 1 "$files"); do printf '%s' "$page" > "$work/many/p$i.htm"; done
echo "$files files of $(stat -c %s "$work/many/p$(seq -w 1 "$files" | head -1).htm") bytes: $(measure "$cli" -q -r "$work/many")"
grep -L '&eacute;' -r "$work/many" --include='*.htm' | head -1 | grep -q . && { echo "some file was not converted"; exit 1; }

for mb in $((big_mb / 2)) "$big_mb"; do
  python3 -c "
import sys
chunk = b'<p>caf\xe9 Malm\xf6 \xa9 plain words and markup</p>\r\n' * 20000
with open(sys.argv[1], 'wb') as f:
    left = int(sys.argv[2]) << 20
    while left > 0:
        f.write(chunk[:left]); left -= len(chunk)
" "$work/big.htm" "$mb"
  echo "one file of $mb MB: $(measure "$cli" -q --no-backup "$work/big.htm")"
  grep -c $'\xe9' "$work/big.htm" >/dev/null && { echo "the large file was not converted"; exit 1; }
  rm -f "$work/big.htm"
done

rm -rf "$work/small" && mkdir "$work/small"
for i in $(seq -w 1 2000); do printf '%s' "$page" > "$work/small/p$i.htm"; done
cp -r "$work/small" "$work/small2"
sync
echo "2000 small files, flushed to disk: $(measure "$cli" -q "$work"/small/*.htm)"
echo "2000 small files, flushes skipped (eatmydata): $(measure eatmydata "$cli" -q "$work"/small2/*.htm)"
