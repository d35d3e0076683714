#!/usr/bin/env bash
# The Windows build's pace beside the Linux build's: the same master upgrade,
# each tool against its own system's emulator on the real clock, timed by the
# tool's own durationMs. Runs alternate between the two sides, so that a
# build starting beside the benchmark slows both and not one; the medians and
# their ratio are printed. Builds nothing.
#
#   bench/windows_pace.sh [runs per side, default 9] [pages, default 16]
#
#   LINUX_BUILD (default build/ci) and WINDOWS_BUILD (default build/windows)
#   name the two build trees; the Windows programs run under wine in the
#   prefix WINEPREFIX (default WINDOWS_BUILD/wine), which must have been
#   set up once (scripts/test.sh shows how).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-9}
pages=${2:-16}
linux_build=${LINUX_BUILD:-build/ci}
windows_build=${WINDOWS_BUILD:-build/windows}
export WINEPREFIX=${WINEPREFIX:-$PWD/$windows_build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

linux_tool=$linux_build/src/cli/varlo-iap
linux_emulator=$linux_build/src/emulator/varlo-iap-emulator
windows_tool=$windows_build/src/cli/varlo-iap.exe
windows_emulator=$windows_build/src/emulator/varlo-iap-emulator.exe
for program in "$linux_tool" "$linux_emulator" "$windows_tool" "$windows_emulator"; do
  [ -x "$program" ] || [ -f "$program" ] || { echo "missing $program (build it first)" >&2; exit 2; }
done
[ -d "$WINEPREFIX" ] || { echo "no wine prefix at $WINEPREFIX (see scripts/test.sh)" >&2; exit 2; }

work=$(mktemp -d /tmp/varlo-pace.XXXXXX)
chmod 700 "$work"
image=$work/image.bin
# A last page that is not full, as real images have.
head -c $((pages * 1024 - 100)) /dev/urandom >"$image"
windows_image=$(winepath -w "$image" 2>/dev/null)

emulator=
cleanup() {
  if [ -n "$emulator" ]; then
    kill "$emulator" 2>/dev/null || true
    wait "$emulator" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

linux_devices=$work/devices
mkdir -m 700 "$linux_devices"
windows_devices='\\.\pipe\varlo-iap-pace'$$
wineserver -p >/dev/null 2>&1 </dev/null || true

# A fresh emulator for every run: each upgrade then starts from the same
# device (the first upgrade after the device's start also restarts the
# control panel, later ones do not).
start_emulator() {
  local out=$work/$1-emulator.out
  rm -f "$out"
  if [ "$1" = linux ]; then
    "$linux_emulator" --devices-dir "$linux_devices" >"$out" 2>>"$work/linux-emulator.err" &
  else
    wine "$windows_emulator" --devices-dir "$windows_devices" >"$out" 2>>"$work/windows-emulator.err" </dev/null &
  fi
  emulator=$!
  for _ in $(seq 300); do
    [ -s "$out" ] && return 0
    sleep 0.05
  done
  echo "the $1 emulator did not start" >&2
  exit 1
}
stop_emulator() {
  kill "$emulator" 2>/dev/null || true
  wait "$emulator" 2>/dev/null || true
  emulator=
}

# Prints the run's durationMs, or nothing when the upgrade failed.
duration() { sed -n 's/.*"durationMs": *\([0-9]*\).*/\1/p' | head -n 1; }

# Each run records its upgrade in the user's history: the Linux one in the
# run's own folder, the Windows one inside the wine prefix.
linux_run() {
  XDG_STATE_HOME=$work/state VARLO_IAP_DEVICES_DIR=$linux_devices "$linux_tool" --json upgrade --target master "$image" 2>>"$work/linux-tool.err" |
    duration
}
windows_run() {
  VARLO_IAP_DEVICES_DIR=$windows_devices wine "$windows_tool" --json upgrade --target master "$windows_image" \
    2>>"$work/windows-tool.err" </dev/null | tr -d '\r' | duration
}

linux_ms=() windows_ms=()
for run in $(seq "$runs"); do
  # Which side goes first alternates too.
  if ((run % 2)); then order="linux windows"; else order="windows linux"; fi
  for side in $order; do
    start_emulator "$side"
    ms=$(${side}_run || true)
    stop_emulator
    [ -n "$ms" ] || { echo "run $run on $side failed" >&2; tail -n 5 "$work/$side-tool.err" >&2; exit 1; }
    if [ "$side" = linux ]; then linux_ms+=("$ms"); else windows_ms+=("$ms"); fi
  done
  printf 'run %d/%d  linux %s ms  windows %s ms\n' "$run" "$runs" "${linux_ms[-1]}" "${windows_ms[-1]}"
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
linux_median=$(median "${linux_ms[@]}")
windows_median=$(median "${windows_ms[@]}")
echo "pages $pages, runs $runs per side"
echo "linux   median $linux_median ms  (min $(printf '%s\n' "${linux_ms[@]}" | sort -n | head -1))"
echo "windows median $windows_median ms  (min $(printf '%s\n' "${windows_ms[@]}" | sort -n | head -1))"
awk -v w="$windows_median" -v l="$linux_median" 'BEGIN { printf "ratio windows/linux %.3f (%+.1f %%)\n", w / l, (w / l - 1) * 100 }'
