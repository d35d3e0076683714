#!/usr/bin/env bash
# The Windows station window's pace under wine: Varlo_IAP_Station.exe on a
# virtual X screen against N devices of one varlo-iap-emulator.exe --count N
# (default timing), driven by the keyboard as a technician would (Ctrl+O,
# the image's path, Enter, F5). Prints the window process's processor time
# over the wall time while the devices run, and each device's upgrade time
# from the history the window writes, against the protocol floor of the same
# upgrade (FLOOR_MS, default 17080: the station core's 64-page floor on the
# virtual clock, bench/station_bench). Builds nothing.
#
#   bench/station_windows_pace.sh [devices, default 8] [pages, default 64]
#
#   WINDOWS_BUILD (default build/windows) names the build tree; the programs
#   run in a wine prefix of its own (WINDOWS_BUILD/wine-pace).
set -euo pipefail
cd "$(dirname "$0")/.."

devices=${1:-8}
pages=${2:-64}
floor_ms=${FLOOR_MS:-17080}
# The emulator stays this long after its last upgrade, for the window to
# hear the restart; left out of the wall time.
grace_ms=3000
build=$(realpath "${WINDOWS_BUILD:-build/windows}")
station="$build/src/ui/win32/Varlo_IAP_Station.exe"
emulator="$build/src/emulator/varlo-iap-emulator.exe"
for program in "$station" "$emulator"; do
  [ -f "$program" ] || { echo "missing $program (build it first)" >&2; exit 2; }
done
export WINEPREFIX="$build/wine-pace" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export VARLO_IAP_DEVICES_DIR="\\\\.\\pipe\\varlo-iap-pace-$$"
display=:${SCREEN_NUMBER:-95}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
mkdir -p "$WINEPREFIX"
wineboot --init >/dev/null 2>&1 </dev/null
history=$(find "$WINEPREFIX/drive_c/users" -path '*AppData/Local' -maxdepth 3 | head -1)/varlo-iap/history.jsonl
rm -f "$history"

head -c $((pages * 1024)) /dev/urandom > "$work/fw.bin"
wine "$emulator" --count "$devices" --master-state boot --exit-after-upgrade --exit-grace-ms "$grace_ms" \
  </dev/null >/dev/null 2>&1 &
served=$!
pids+=("$served")
sleep 3
(cd "$(dirname "$station")" && wine ./Varlo_IAP_Station.exe </dev/null >/dev/null 2>&1) &
pids+=($!)
window=""
for _ in $(seq 1 60); do
  window=$(xdotool search --name '^Varlo_IAP Station$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 1
done
[ -n "$window" ] || { echo "the station window did not open" >&2; exit 1; }
xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
xdotool key --window "$window" ctrl+o
sleep 3
xdotool type --delay 20 "$(winepath -w "$work/fw.bin")"
xdotool key Return
sleep 4  # every device linked and waiting

# The window's own process: the one wine runs the program in.
process=$(pgrep -n -f 'Varlo_IAP_Station.exe' | head -1)
ticks() { awk '{print $14 + $15}' "/proc/$process/stat"; }
hz=$(getconf CLK_TCK)
load_start=$(cut -d' ' -f1 /proc/loadavg)
cpu_start=$(ticks)
wall_start=$(date +%s.%N)
xdotool key --window "$window" F5
wait "$served" || true
wall_end=$(date +%s.%N)
cpu_end=$(ticks)
load_end=$(cut -d' ' -f1 /proc/loadavg)
sleep 2  # the last results reach the history

python3 - "$history" "$devices" "$floor_ms" "$cpu_start" "$cpu_end" "$hz" "$wall_start" "$wall_end" \
  "$load_start" "$load_end" "$grace_ms" <<'PY'
import json, sys
history, devices, floor = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
cpu = (int(sys.argv[5]) - int(sys.argv[4])) / int(sys.argv[6])
wall = float(sys.argv[8]) - float(sys.argv[7]) - int(sys.argv[11]) / 1000
records = [json.loads(line) for line in open(history, encoding="utf-8") if line.strip()]
runs = [r for r in records if r.get("program") == "Varlo_IAP_Station"]
times = sorted(r["durationMs"] for r in runs)
done = sum(1 for r in runs if r.get("outcome") == "done")
print(f"load average {sys.argv[9]} -> {sys.argv[10]}")
print(f"window process CPU: {cpu:.2f} s in {wall:.1f} s = {100 * cpu / wall:.1f} % of one core")
print(f"{len(runs)} of {devices} devices recorded, {done} done")
if times:
    print(f"device times {times[0]}-{times[-1]} ms against the floor {floor} ms: "
          f"{times[0] / floor:.3f}-{times[-1] / floor:.3f} x")
PY
