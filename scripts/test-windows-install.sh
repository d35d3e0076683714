#!/usr/bin/env bash
# The Windows installer tried as a technician would, under wine: install the
# MSI quietly, list and upgrade four emulated devices with the installed
# programs, check every flash against the image, put a newer MSI over it,
# uninstall, and check that the programs, the Start-menu entries and the
# entry under installed programs are gone. The portable zip must hold the
# same files as the installed folder.
#
#   scripts/test-windows-install.sh MSI NEWER_MSI ZIP
#
# NEWER_MSI is the same tree with a higher version. Runs in the wine prefix
# WINEPREFIX names (set up as scripts/test.sh does); leaves it as it found it
# when the test passes.
set -euo pipefail

msi=$(realpath "$1")
newer=$(realpath "$2")
zip=$(realpath "$3")
: "${WINEPREFIX:?set WINEPREFIX to the test prefix}"
export WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d)
emulator_pid=
cleanup() {
  [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "test-windows-install: $*" >&2
  exit 1
}

installed="$WINEPREFIX/drive_c/Program Files/Varlo_IAP"
# The all-users Start menu on Windows; wine puts a per-machine package's
# entries into the installing user's, so both are looked in.
menus=("$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Varlo_IAP"
       "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Varlo_IAP")
menu_entry() {
  for menu in "${menus[@]}"; do [ -f "$menu/$1.lnk" ] && return 0; done
  return 1
}
programs=(varlo-iap Varlo_IAP Varlo_IAP_Station varlo-iap-emulator)

uninstall_entries() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null </dev/null |
    tr -d '\r' | grep -c 'DisplayName.*REG_SZ.*Varlo_IAP$' || true
}

echo "== install $(basename "$msi")"
wine msiexec /i "$(winepath -w "$msi")" /qn </dev/null || fail "msiexec /i failed"
for program in "${programs[@]}"; do
  [ -f "$installed/$program.exe" ] || fail "$program.exe was not installed"
done
[ -f "$installed/Config/Config.xml" ] || fail "the Config folder was not installed beside the programs"
menu_entry Varlo_IAP || fail "no Start-menu entry for the window"
menu_entry "Varlo_IAP Station" || fail "no Start-menu entry for the station window"
[ "$(uninstall_entries)" = 1 ] || fail "no entry under installed programs"

echo "== the portable zip holds the installed tree"
unzip -q "$zip" -d "$work/portable"
diff <(cd "$work/portable"/Varlo_IAP-* && find . -type f | LC_ALL=C sort) \
     <(cd "$installed" && find . -type f | LC_ALL=C sort) || fail "the zip and the installed folder differ"

echo "== list and upgrade four emulated devices with the installed programs"
# A 4-page image of whole pages: the flash then holds it as it is.
head -c 4096 /dev/urandom > "$work/fw.bin"
want=$(sha256sum "$work/fw.bin" | cut -d' ' -f1)
export VARLO_IAP_DEVICES_DIR="\\\\.\\pipe\\varlo-iap-install-$$"
mkfifo "$work/served"
wine "$installed/varlo-iap-emulator.exe" --count 4 --master-state boot --erase-ms 20 \
  --exit-after-upgrade --exit-grace-ms 3000 --summary "$(winepath -w "$work/summary.json")" \
  > "$work/served" 2>"$work/emulator.err" </dev/null &
emulator_pid=$!
exec 3<"$work/served"
for _ in 1 2 3 4; do read -r -t 60 line <&3 || fail "the emulator did not offer four devices"; done
wine "$installed/varlo-iap.exe" list </dev/null > "$work/list.txt" 2>&1 || true
listed=$(tr -d '\r' < "$work/list.txt" | grep -c 'vdev:emu-[1-4]' || true)
[ "$listed" = 4 ] || { cat "$work/list.txt" >&2; fail "varlo-iap.exe list shows $listed of the four devices"; }
wine "$installed/varlo-iap.exe" --device all upgrade --target master "$(winepath -w "$work/fw.bin")" \
  </dev/null > "$work/upgrade.txt" 2>&1 || { cat "$work/upgrade.txt" >&2; fail "the upgrade of the four devices failed"; }
wait "$emulator_pid" || fail "the emulator ended in failure: $(cat "$work/emulator.err")"
emulator_pid=
exec 3<&-
flashed=$(grep -o "\"imageSha256\": \"$want\"" "$work/summary.json" | wc -l)
[ "$flashed" = 4 ] || fail "$flashed of four flashes hold the image"

echo "== a newer MSI replaces the installed one"
wine msiexec /i "$(winepath -w "$newer")" /qn </dev/null || fail "msiexec /i of the newer MSI failed"
[ "$(uninstall_entries)" = 1 ] || fail "the newer MSI was installed beside the older one"
[ -f "$installed/Varlo_IAP_Station.exe" ] || fail "the newer MSI left no programs"

echo "== uninstall"
wine msiexec /x "$(winepath -w "$newer")" /qn </dev/null || fail "msiexec /x failed"
for program in "${programs[@]}"; do
  [ ! -e "$installed/$program.exe" ] || fail "$program.exe is still there"
done
[ ! -e "$installed/Config/Config.xml" ] || fail "the Config folder is still there"
! menu_entry Varlo_IAP && ! menu_entry "Varlo_IAP Station" || fail "a Start-menu entry is still there"
[ "$(uninstall_entries)" = 0 ] || fail "the entry under installed programs is still there"
echo "test-windows-install: passed"
