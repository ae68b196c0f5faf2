#!/usr/bin/env bash
# Times amperize-cli on a large Windows-1252 page against cp, cat, cp + sync and
# GNU sed doing the same 74 substitutions, in one run, and prints the ratios
# (the other tool's time over amperize-cli's: above 1 is faster) and peak memory.
# Usage: bench-cli.sh BUILD_DIR [SIZE_MB]
set -euo pipefail
build=$(cd "${1:?usage: bench-cli.sh BUILD_DIR [SIZE_MB]}" && pwd)
size_mb=${2:-200}
root=$(cd "$(dirname "$0")/.." && pwd)
cli="$build/app/amperize-cli"
{ command -v /usr/bin/time && command -v bc; } >/dev/null || { echo "installing time"; apt-get install -y -qq time bc >/dev/null; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A page of ordinary European-language HTML: mostly markup and ASCII words, an
# accented letter in roughly one word of eight, CR LF line breaks.
python3 - "$work/big.htm" "$size_mb" <<'PY'
import random, sys
out, size = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(1998)
plain = "the of and to in is for that with on as by this are from at or page menu home news".split()
accented = ["caf\u00e9", "Malm\u00f6", "\u00e5r", "se\u00f1or", "cr\u00e8me", "\u00a9", "na\u00efve",
            "M\u00fcller", "fa\u00e7ade", "\u00c5sa", "d\u00e9j\u00e0", "\u00bd", "\u00a3"]
lines = []
while sum(map(len, lines)) < (1 << 20):
    words = [rng.choice(accented) if rng.random() < 0.125 else rng.choice(plain) for _ in range(rng.randint(6, 14))]
    tag = rng.choice(["p", "li", "td", "h2"])
    lines.append(f'<{tag} class="c{rng.randint(1, 9)}">' + " ".join(words) + f"</{tag}>")
chunk = "\r\n".join(lines).encode("cp1252") + b"\r\n"
with open(out, "wb") as f:
    for _ in range(size // len(chunk) + 1):
        f.write(chunk)
    f.truncate(size)
PY

# The 74 substitutions as a sed script, taken from the entity table itself.
grep -oE '\{0x[0-9A-F]{2}, "&[A-Za-z0-9]+;"\}' "$root/core/EntityTable.h" |
  sed -E 's/\{0x([0-9A-F]{2}), "&([A-Za-z0-9]+);"\}/s\/\\x\1\/\\\&\2;\/g/' > "$work/entities.sed"
[ "$(wc -l < "$work/entities.sed")" -eq 74 ] || { echo "sed script has the wrong length"; exit 1; }

best() { # best of 3 wall-clock seconds of a command
  local best=""
  for _ in 1 2 3; do
    local s e
    s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
    local t; t=$(echo "$e - $s" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

cat "$work/big.htm" >/dev/null  # warm the page cache
t_cp=$(best cp "$work/big.htm" "$work/copy.htm")
t_cat=$(best cat "$work/big.htm")
# amperize-cli flushes each file to disk before it reports it fixed; so does this.
t_cp_sync=$(best sh -c 'cp "$1" "$2" && sync "$2"' sh "$work/big.htm" "$work/copy.htm")
t_cli=$(best "$cli" --no-backup --keep-line-breaks -q "$work/copy.htm")
t_sed=$(best env LC_ALL=C sed -f "$work/entities.sed" "$work/big.htm")
# As a filter, like sed: no backup, no temporary file, no flush to disk.
t_filter=$(best sh -c '"$1" < "$2"' sh "$cli" "$work/big.htm")
# The same text as UTF-8: detection decides UTF-8, accented letters take two bytes.
iconv -f WINDOWS-1252 -t UTF-8 "$work/big.htm" > "$work/big-utf8.htm"
t_cli_1252=$(best sh -c 'cp "$1" "$2" && "$3" --no-backup -q "$2"' sh "$work/big.htm" "$work/copy.htm" "$cli")
t_cli_utf8=$(best sh -c 'cp "$1" "$2" && "$3" --no-backup -q "$2"' sh "$work/big-utf8.htm" "$work/copy.htm" "$cli")
cp "$work/big.htm" "$work/copy.htm"
peak_kb=$(/usr/bin/time -f %M "$cli" --no-backup -q "$work/copy.htm" 2>&1 >/dev/null | tail -1)

printf 'file: %d MB\n' "$size_mb"
printf 'cp            %8.3f s\n' "$t_cp"
printf 'cp + sync     %8.3f s\n' "$t_cp_sync"
printf 'amperize-cli  %8.3f s   speed vs cp: %.2f   vs cp + sync: %.2f   vs sed: %.1fx\n' "$t_cli" \
  "$(echo "$t_cp / $t_cli" | bc -l)" "$(echo "$t_cp_sync / $t_cli" | bc -l)" "$(echo "$t_sed / $t_cli" | bc -l)"
printf 'cat           %8.3f s\n' "$t_cat"
printf 'amperize-cli filter %6.3f s   speed vs cp: %.2f   vs cat: %.2f   vs sed: %.1fx\n' "$t_filter" \
  "$(echo "$t_cp / $t_filter" | bc -l)" "$(echo "$t_cat / $t_filter" | bc -l)" "$(echo "$t_sed / $t_filter" | bc -l)"
printf 'sed (74 subs) %8.3f s\n' "$t_sed"
printf 'in place, with the copy before it: windows-1252 %.3f s, utf-8 %.3f s (utf-8 / windows-1252: %.2f)\n' \
  "$t_cli_1252" "$t_cli_utf8" "$(echo "$t_cli_utf8 / $t_cli_1252" | bc -l)"
printf 'amperize-cli peak memory: %.1f MiB\n' "$(echo "$peak_kb / 1024" | bc -l)"
