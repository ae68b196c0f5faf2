#!/usr/bin/env bash
# Builds what amperize-cli.exe links to, for 64-bit Windows with MinGW-w64:
# ICU (its charset detector and converters, data linked in) and libuchardet,
# from Debian's own source packages of the versions the Linux build uses, so
# both builds decide every page alike. Installs into build/windows-deps; does
# nothing when that is already done.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/windows-deps
work=$root/build/windows-deps-work
host=x86_64-w64-mingw32
jobs=$(nproc)

[[ -f $out/.done ]] && exit 0

"$root/scripts/install-deps.sh" --windows

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
# apt-get source needs Debian's source lists; the signed Release file vouches
# for every tarball it fetches.
if ! apt-get source --print-uris -qq uchardet >/dev/null 2>&1; then
  . /etc/os-release
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\nTypes: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: %s-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$VERSION_CODENAME" "$VERSION_CODENAME" "$VERSION_CODENAME" | $sudo tee /etc/apt/sources.list.d/amperize-debian-src.sources >/dev/null
  $sudo apt-get update -qq
fi

rm -rf "$work" "$out"
mkdir -p "$work" "$out"
cd "$work"
# Each step's output goes to a log, shown only when the step fails.
log=$work/build.log
quietly() { "$@" >>"$log" 2>&1 || { tail -n 60 "$log"; echo "failed: $*" >&2; exit 1; }; }
version_of() { dpkg-query -W -f='${source:Version}' "$1"; }
quietly apt-get source -qq "icu=$(version_of libicu-dev)" "uchardet=$(version_of libuchardet-dev)"
icu_src=$(echo "$work"/icu-*/source)
uchardet_src=$(ls -d "$work"/uchardet-*/)

echo "Building libuchardet for Windows"
quietly cmake -S "$uchardet_src" -B uchardet-build -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_BINARY=OFF -DCMAKE_INSTALL_PREFIX="$out"
quietly cmake --build uchardet-build --target install

# ICU builds for another system only beside a build for this one, whose tools
# make the data library.
echo "Building ICU for this machine (its tools build the data)"
icu_options=(--disable-tests --disable-samples --disable-extras --disable-icuio --disable-layoutex)
mkdir -p icu-native
(cd icu-native && quietly env CC=gcc CXX=g++ "$icu_src/configure" "${icu_options[@]}" && quietly make -j"$jobs")
echo "Building ICU for Windows"
mkdir -p icu-windows "$out/bin"
(cd icu-windows &&
  quietly env CC=$host-gcc-posix CXX=$host-g++-posix CXXFLAGS="-O2 -std=c++17" "$icu_src/configure" --host=$host \
    --with-cross-build="$work/icu-native" --enable-static --disable-shared --with-data-packaging=static \
    --disable-tools "${icu_options[@]}" --prefix="$out" &&
  quietly make -j"$jobs" && quietly make install)
# ICU installs the data library with the programs, where MinGW's linker would
# not find it, and a stub in its place.
mv "$out/bin/sicudt.a" "$out/lib/libsicudt.a"

rm -rf "$work"
touch "$out/.done"
