#!/usr/bin/env bash
# Installs everything needed to build and test Varlo_IAP on Debian 12.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build pkg-config g++ git
  qt6-base-dev libgl-dev fonts-liberation2
  # The language list names each language in its own script: without a CJK
  # font the Chinese, Japanese and Korean entries show as empty boxes.
  fonts-wqy-microhei
  libtinyxml2-dev libcli11-dev
  # Release files: minizip reads and writes their zip container; the history
  # of upgrades is JSON lines, read back with nlohmann's JSON.
  libminizip-dev nlohmann-json3-dev
  # SHA-256 of firmware images and release files.
  nettle-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  python3
  lintian desktop-file-utils appstream dpkg-dev fakeroot file  # the .deb and its checks
  # The Windows build: the cross compiler, wine to run its tests, and the
  # sources of the libraries Debian ships no mingw builds of.
  g++-mingw-w64-x86-64-posix wine wine64 googletest
  # zlib for the Windows build of minizip (minizip itself comes from zlib's
  # source package, below).
  libz-mingw-w64-dev
  # The Windows installer (scripts/package-windows.sh): wixl makes the MSI,
  # zip the portable folder; unzip checks it.
  msitools wixl zip unzip
  # The station window's Windows screenshot and keyboard rehearsal under
  # Xvfb (scripts/station-windows.sh): xdotool types, import captures.
  xdotool imagemagick
  # The libFuzzer builds (fuzz/run.sh): clang and its sanitizer runtimes.
  clang-14 libclang-rt-14-dev
)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# TinyXML-2, minizip and nettle's SHA-256 for Windows are built from Debian's
# own source packages (tinyxml2, zlib's contrib/minizip, nettle), so both
# builds read the configuration and release files and hash images with the
# same code.
deps=.cache/deps
ensure_deb_src() {
  apt-cache showsrc "$1" 2>/dev/null | grep -q "^Package: $1" && return
  # Source entries for the same archives and suites as the binary ones.
  srcs=/etc/apt/sources.list.d/varlo-iap-deb-src.sources
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -e "$f" ] && [ "$f" != "$srcs" ] || continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" }
           /(^|\n)Types:[^\n]*[[:space:]]deb([[:space:]]|$)/ && !/(^|\n)Enabled:[[:space:]]*no/ {
             sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
    done
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\)[[:space:]]\+\([^[:space:]]\+\)[[:space:]]\+\(.*\)$/Types: deb-src\nURIs: \2\nSuites: \3\nComponents: \4\n/p' \
        /etc/apt/sources.list
    fi
  } | $SUDO tee "$srcs.new" >/dev/null
  $SUDO mv "$srcs.new" "$srcs"
  $SUDO apt-get update -qq
}
# Unpacks source package $1 into $deps/$1. A version whose files a mirror no
# longer holds is passed over for the next older one.
fetch_source() {
  ensure_deb_src "$1"
  mkdir -p "$deps"
  rm -rf "${deps:?}/$1"
  local version
  for version in $(apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -rV | uniq); do
    if (cd "$deps" && apt-get source --download-only -qq "$1=$version" >/dev/null 2>&1); then
      (cd "$deps" && dpkg-source --no-check -x "$1_${version#*:}.dsc" "$1" >/dev/null)
      return
    fi
  done
  echo "setup.sh: no source of $1 could be downloaded" >&2
  return 1
}
[ -f "$deps/tinyxml2/tinyxml2.cpp" ] || fetch_source tinyxml2
[ -f "$deps/zlib/contrib/minizip/unzip.c" ] || fetch_source zlib
[ -f "$deps/nettle/sha256.c" ] || fetch_source nettle
