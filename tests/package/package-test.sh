#!/usr/bin/env bash
# Builds the .deb from a build tree, unpacks it into a temporary root and checks
# that what it installs runs and validates; for a hardened build, that the
# programs carry Debian's hardening. Usage: package-test.sh BUILD_DIR [ON|OFF]
set -euo pipefail
build=$(cd "${1:?usage: package-test.sh BUILD_DIR [HARDENED]}" && pwd)
hardened=${2:-OFF}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/amperize_*.deb)
echo "package: $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libqt6widgets6 libqt6svg6; do
  grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib"; exit 1; }
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/amperize usr/bin/amperize-cli usr/share/man/man1/amperize-cli.1.gz usr/share/man/man1/amperize.1.gz \
         usr/share/doc/amperize/copyright usr/share/doc/amperize/changelog.gz \
         usr/share/applications/org.example.amperize.desktop \
         usr/share/metainfo/org.example.amperize.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/org.example.amperize.svg \
         usr/share/icons/hicolor/{16x16,32x32,48x48,128x128}/apps/org.example.amperize.png; do
  [ -e "$root/$f" ] || { echo "missing from the package: $f"; exit 1; }
done

"$root/usr/bin/amperize-cli" --version | grep -q '^amperize-cli ' || { echo "--version failed"; exit 1; }
printf 'caf\xe9\n' > "$work/page.htm"
"$root/usr/bin/amperize-cli" -q "$work/page.htm"
[ "$(cat "$work/page.htm")" = "$(printf 'caf&eacute;\r')" ] || { echo "conversion from the package failed"; exit 1; }

# Without a display the window program says what to do instead of aborting.
message=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/amperize" 2>&1 >/dev/null) && exit 1
grep -q "xvfb-run" <<<"$message" || { echo "no advice without a display: $message"; exit 1; }

# Debian's checks: no errors (warnings about an example.org address and the like are shown).
lintian --fail-on error --tag-display-limit 0 "$deb"

desktop-file-validate "$root/usr/share/applications/org.example.amperize.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.example.amperize.metainfo.xml"
if [ "$hardened" = ON ]; then
  # PIE, stack protector, fortified functions, read-only relocations, immediate
  # binding, stack clash protection. Not control-flow marking: Debian 12's own
  # start-up files lack it, so no program linked here can have it.
  hardening-check --nocfprotection "$root/usr/bin/amperize" "$root/usr/bin/amperize-cli"
else
  echo "hardening-check: not run, this build is not hardened (a debug build)"
fi
echo "package test: passed"
