#!/usr/bin/env bash
# Packs the Windows build for a technician: an MSI (wixl, from msitools) that
# installs the four programs with their Config and keys folders under
# Program Files for every user of the PC, with Start-menu entries for the
# window and the station window and an entry under installed programs; and a
# portable .zip of the same tree for a PC without admin rights.
#
#   scripts/package-windows.sh [build folder, default build/windows] [output folder, default <build>/package]
#
# VARLO_MSI_VERSION overrides the product version (the tests use it to show
# that a newer MSI replaces an older one). Prints the two files' paths.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/windows}")
out=$(realpath -m "${2:-$build/package}")
programs=(varlo-iap Varlo_IAP Varlo_IAP_Station varlo-iap-emulator)

if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset windows >/dev/null)
fi
cmake --build "$build" --target "${programs[@]}" >/dev/null

version=${VARLO_MSI_VERSION:-$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")}
[ -n "$version" ] || { echo "package-windows: no project version in $build/CMakeCache.txt" >&2; exit 1; }

stage="$out/stage"
rm -rf "$stage"
mkdir -p "$out"
# Only the programs' own component: no test or library goes along.
cmake --install "$build" --prefix "$stage" >/dev/null
tree="$stage/bin"
for program in "${programs[@]}"; do
  [ -f "$tree/$program.exe" ] || { echo "package-windows: $program.exe is missing from the installed tree" >&2; exit 1; }
done
[ -f "$tree/Config/Config.xml" ] || { echo "package-windows: the Config folder is missing" >&2; exit 1; }

# The fragment of every installed file, in a fixed order so that two builds
# of the same tree give the same components. wixl takes sources relative to
# the folder it runs in.
(cd "$tree" && find . -type f | LC_ALL=C sort | sed "s|^\./|stage/bin/|") |
  wixl-heat -p "stage/bin/" --directory-ref INSTALLDIR --component-group ProgramFiles --var var.SourceDir \
    > "$out/files.wxs"
msi="$out/Varlo_IAP-$version-x64.msi"
rm -f "$msi"
(cd "$out" && wixl -a x64 -D SourceDir=stage/bin -D Version="$version" -o "$msi" \
  "$root/packaging/windows/varlo-iap.wxs" files.wxs)

# The portable zip: the same tree in one folder, for unpacking anywhere.
zip="$out/Varlo_IAP-$version-x64-portable.zip"
rm -f "$zip"
portable="$out/Varlo_IAP-$version"
rm -rf "$portable"
cp -r "$tree" "$portable"
(cd "$out" && zip -qr -X "$zip" "Varlo_IAP-$version")
rm -rf "$portable"

echo "$msi"
echo "$zip"
