#!/usr/bin/env bash
# Many small pages in place, side by side in one run: amperize-cli (backups,
# every page and backup flushed to disk) against unix2dos in place (no backup,
# no flush), GNU sed -i doing the same 74 substitutions, and cp -r of the tree.
# Best of ROUNDS, a fresh copy of the tree each time. Prints the ratios.
# Usage: bench-pages.sh BUILD_DIR [PAGES] [SIZE_KB] [ROUNDS]
set -euo pipefail
export LC_ALL=C
build=$(cd "${1:?usage: bench-pages.sh BUILD_DIR [PAGES] [SIZE_KB] [ROUNDS]}" && pwd)
pages=${2:-2000}
size_kb=${3:-50}
rounds=${4:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
cli="$build/app/amperize-cli"
for tool in unix2dos bc; do
  command -v "$tool" >/dev/null || apt-get install -y -qq dos2unix bc >/dev/null
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/scripts/bench-data.py" "$work" "$pages" "$size_kb"
grep -oE '\{0x[0-9A-F]{2}, "&[A-Za-z0-9]+;"\}' "$root/core/EntityTable.h" |
  sed -E 's/\{0x([0-9A-F]{2}), "&([A-Za-z0-9]+);"\}/s\/\\x\1\/\\\&\2;\/g/' > "$work/entities.sed"

best() { # best of the rounds, in seconds, each on a fresh copy of the pages
  local best=""
  for ((r = 1; r <= rounds; r++)); do
    rm -rf "$work/tree" && cp -r "$work/pages" "$work/tree" && sync
    local s e t
    s=$(date +%s.%N); (cd "$work/tree" && "$@" >/dev/null 2>&1); e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

t_cli=$(best "$cli" -q -r .)
# The same with each page's encoding given: what deciding it costs.
t_forced=$(best "$cli" -q --encoding=windows-1252 -r .)
t_u2d=$(best sh -c 'unix2dos -q ./*.htm')
t_sed=$(best sh -c 'sed -i -f "$1" ./*.htm' sh "$work/entities.sed")
t_cp=$(best cp -r . ../copy)
# The file work alone, one page after another, no conversion: read, write a new
# copy as long as the converted page, keep the old as the backup (a hard link),
# rename, and flush once at the end.
cat > "$work/floor.py" <<'PY'
import os
names = sorted(n for n in os.listdir(".") if n.endswith(".htm"))
for n in names:
    with open(n, "rb") as f:
        data = f.read()
    with open(".new-" + n, "xb") as f:
        f.write(data + data[:len(data) // 10])
    os.link(n, n[:-1] + "_")
    os.rename(".new-" + n, n)
os.sync()
PY
t_floor=$(best python3 "$work/floor.py")
rm -rf "$work/copy"

printf '%d pages of %d KB, best of %d\n' "$pages" "$size_kb" "$rounds"
printf '%-48s %8.3f s\n' "amperize-cli, backups, flushed to disk" "$t_cli"
printf '%-48s %8.3f s\n' "the same with --encoding=windows-1252" "$t_forced"
printf '%-48s %8.3f s   amperize-cli is %.2f times as fast\n' "unix2dos in place (no backup, no flush)" "$t_u2d" \
  "$(echo "$t_u2d / $t_cli" | bc -l)"
printf '%-48s %8.3f s   amperize-cli is %.1f times as fast\n' "sed -i, the 74 substitutions" "$t_sed" \
  "$(echo "$t_sed / $t_cli" | bc -l)"
printf '%-48s %8.3f s\n' "cp -r of the pages" "$t_cp"
printf '%-48s %8.3f s\n' "the file work alone (a Python loop, see above)" "$t_floor"
