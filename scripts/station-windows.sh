#!/usr/bin/env bash
# The Windows station window as a technician meets it, under wine on a
# virtual X screen: installs the MSI, opens the installed
# Varlo_IAP_Station.exe against eight emulated devices (one of them with a
# silent master, so it fails) and captures docs/station-windows.png mid-run;
# then upgrades four devices from the window by the keyboard alone (Ctrl+O,
# the file's path, Enter, F5), checks every flash against the image, and
# uninstalls.
#
#   scripts/station-windows.sh MSI [build folder, default build/windows]
set -euo pipefail
cd "$(dirname "$0")/.."
msi=$(realpath "$1")
build=$(realpath "${2:-build/windows}")
export WINEPREFIX="$build/wine-station" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
display=:${SCREEN_NUMBER:-94}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "station-windows: $*" >&2
  exit 1
}

Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
mkdir -p "$WINEPREFIX"
wineboot --init >/dev/null 2>&1 </dev/null
wine msiexec /i "$(winepath -w "$msi")" /qn </dev/null || fail "msiexec /i failed"
installed="$WINEPREFIX/drive_c/Program Files/Varlo_IAP"

# Waits for the station window and brings it to the front.
station_window() {
  local id=""
  for _ in $(seq 1 60); do
    id=$(xdotool search --name '^Varlo_IAP Station$' 2>/dev/null | head -1 || true)
    [ -n "$id" ] && break
    sleep 1
  done
  [ -n "$id" ] || fail "the station window did not open"
  xdotool windowactivate --sync "$id" >/dev/null 2>&1 || xdotool windowfocus --sync "$id"
  echo "$id"
}

# Ctrl+O, the file's path typed into the file dialog, Enter; then F5.
choose_and_start() {
  local window=$1 file=$2
  xdotool key --window "$window" ctrl+o
  sleep 3
  xdotool type --delay 20 "$file"
  xdotool key Return
  sleep 3
  xdotool key --window "$window" F5
}

start_station() {
  (cd "$installed" && wine ./Varlo_IAP_Station.exe </dev/null >/dev/null 2>&1) &
  pids+=($!)
}

# -- eight devices mid-run, one failed ---------------------------------------
export VARLO_IAP_DEVICES_DIR="\\\\.\\pipe\\varlo-iap-shot-$$"
head -c $((120 * 1024)) /dev/urandom > "$work/big.bin"
wine "$installed/varlo-iap-emulator.exe" --count 7 --identity LINE3 --master-state boot --page-write-ms 150 \
  --erase-ms 300 </dev/null >/dev/null 2>&1 &
pids+=($!)
wine "$installed/varlo-iap-emulator.exe" --name spare --identity LINE3-8 --silent-unit master </dev/null >/dev/null 2>&1 &
pids+=($!)
sleep 3
start_station
window=$(station_window)
choose_and_start "$window" "$(winepath -w "$work/big.bin")"
sleep 15
import -window root docs/station-windows.png
echo "docs/station-windows.png written"
xdotool key --window "$window" alt+F4
sleep 2
wineserver -k >/dev/null 2>&1 || true
pids=("${pids[0]}")

# -- four devices upgraded from the keyboard ---------------------------------
export VARLO_IAP_DEVICES_DIR="\\\\.\\pipe\\varlo-iap-keys-$$"
head -c 8192 /dev/urandom > "$work/fw.bin"
want=$(sha256sum "$work/fw.bin" | cut -d' ' -f1)
wine "$installed/varlo-iap-emulator.exe" --count 4 --master-state boot --erase-ms 50 --exit-after-upgrade \
  --exit-grace-ms 3000 --summary "$(winepath -w "$work/summary.json")" </dev/null >/dev/null 2>&1 &
emulator=$!
pids+=("$emulator")
sleep 3
start_station
window=$(station_window)
choose_and_start "$window" "$(winepath -w "$work/fw.bin")"
for _ in $(seq 1 120); do
  kill -0 "$emulator" 2>/dev/null || break
  sleep 1
done
wait "$emulator" || fail "the emulator ended in failure"
flashed=$(grep -o "\"imageSha256\": \"$want\"" "$work/summary.json" | wc -l)
[ "$flashed" = 4 ] || fail "$flashed of four flashes hold the image"
echo "four devices upgraded from the keyboard; every flash holds the image"
xdotool key --window "$window" alt+F4
sleep 2

wine msiexec /x "$(winepath -w "$msi")" /qn </dev/null || fail "msiexec /x failed"
[ ! -e "$installed/Varlo_IAP_Station.exe" ] || fail "the station window is still installed"
echo "station-windows: passed"
