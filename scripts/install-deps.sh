#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the screenshots need.
# Quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  qt6-base-dev qt6-svg-dev libqt6svg6 libgl-dev
  xvfb xauth openbox x11-utils
  clang libclang-rt-14-dev clang-format
  dpkg-dev file desktop-file-utils appstream
  strace acl devscripts lintian
  libicu-dev libuchardet-dev python3-webencodings
)

# --windows: also what the Windows build and its tests under Wine need.
if [[ ${1:-} == --windows ]]; then
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 libgtest-dev)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
