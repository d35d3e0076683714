#!/usr/bin/env bash
# Installs everything needed to build and test Varlo_IAP on Debian 12.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build pkg-config g++ git
  qt6-base-dev libgl-dev
  libtinyxml2-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  python3
  lintian desktop-file-utils appstream dpkg-dev fakeroot file  # the .deb and its checks
  # The Windows build: the cross compiler, wine to run its tests, and the
  # sources of the libraries Debian ships no mingw builds of.
  g++-mingw-w64-x86-64-posix wine wine64 googletest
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

# TinyXML-2 for Windows is built from Debian's own source package, so both
# builds parse the configuration with the same version.
deps=.cache/deps
if [ ! -f "$deps/tinyxml2/tinyxml2.cpp" ]; then
  if ! apt-cache showsrc tinyxml2 2>/dev/null | grep -q '^Package: tinyxml2'; then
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
  fi
  mkdir -p "$deps"
  rm -rf "$deps/tinyxml2"
  (cd "$deps" && apt-get source --download-only -qq tinyxml2 && \
    dpkg-source --no-check -x tinyxml2_*.dsc tinyxml2 >/dev/null)
fi
