#!/usr/bin/env bash
# Builds the Debian package with CPack in its own build folder, installed
# under /usr (so the programs' built-in data folder is /usr/share/varlo-iap),
# with Debian's hardening flags; then lists its contents and runs lintian.
#
#   scripts/package.sh [build folder, default build/package]
#
# Fails when the package cannot be built or lintian reports an error.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/package}

# The flags dpkg-buildpackage gives a Debian package (fortify, stack
# protector, relro, bind now), so lintian's hardening checks see a real
# package. Passed explicitly: CMake reads CXXFLAGS and LDFLAGS only when a
# build folder is first configured. Taken in the source folder, which their
# -ffile-prefix-map names.
cd "$root"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DVARLO_BUILD_TESTS=OFF -DVARLO_BUILD_BENCH=OFF
cmake --build "$build"
rm -f "$build"/varlo-iap_*.deb
(cd "$build" && cpack -G DEB)

deb=$(ls "$build"/varlo-iap_*.deb)
echo
echo "== $deb"
dpkg-deb --info "$deb"
# Without it a device already plugged in stays unusable until replugged.
if ! dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './postinst'; then
  echo "the package has no postinst" >&2
  exit 1
fi
echo
echo "== contents"
dpkg-deb --contents "$deb"
echo
echo "== lintian"
lintian --fail-on error --info "$deb"
echo "lintian: no errors"
