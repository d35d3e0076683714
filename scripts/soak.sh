#!/usr/bin/env bash
# Long soak: consecutive upgrades of the master unit through the command-line
# tool against ONE emulator process, with random chunk loss, on the real
# clock. Records per run the tool's peak resident memory and most open
# descriptors, and the emulator's resident memory and open descriptors after
# the run, so growth between runs shows.
#
#   scripts/soak.sh [runs, default 200] [pages per image, default 4] [chunk loss, default 0.02]
#
# Writes build/soak/soak.csv and prints a summary (first, last, maximum).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-200}
pages=${2:-4}
loss=${3:-0.02}
build=build/ci
out=build/soak
mkdir -p "$out"

cmake --preset ci >/dev/null
cmake --build --preset ci --target varlo-iap varlo-iap-emulator

# Copies, so that a rebuild during the soak does not swap the programs.
cp "$build/src/cli/varlo-iap" "$build/src/emulator/varlo-iap-emulator" "$out/"

devices=$(mktemp -d /tmp/varlo-soak.XXXXXX)
chmod 700 "$devices"
image=$out/image.bin
head -c $((pages * 1024 - 100)) /dev/urandom >"$image"

"$out/varlo-iap-emulator" --devices-dir "$devices" --seed 7 --drop-chunk "$loss" \
  --summary "$out/emulator.json" >"$out/emulator.out" 2>"$out/emulator.err" &
emulator=$!
cleanup() {
  kill "$emulator" 2>/dev/null || true
  wait "$emulator" 2>/dev/null || true
  rm -rf "$devices"
}
trap cleanup EXIT

for _ in $(seq 100); do
  socket=$(head -n 1 "$out/emulator.out" 2>/dev/null || true)
  [ -n "$socket" ] && [ -S "$socket" ] && break
  sleep 0.1
done
[ -S "$socket" ] || { echo "the emulator did not start" >&2; exit 1; }

status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
# The process may end between two samples: then it has no descriptors.
fds() { { ls "/proc/$1/fd" 2>/dev/null || true; } | wc -l; }

echo "run,exit,ms,tool_peak_rss_kb,tool_max_fds,emulator_rss_kb,emulator_fds" >"$out/soak.csv"
failures=0
for run in $(seq "$runs"); do
  started=$(date +%s%3N)
  "$out/varlo-iap" --device "$socket" upgrade --target master "$image" >"$out/tool.out" 2>&1 &
  tool=$!
  peak=0 maxfds=0
  # Sample while the tool runs; VmHWM is the kernel's own peak, so the last
  # sample before exit holds the run's peak.
  while kill -0 "$tool" 2>/dev/null; do
    hwm=$(status_kb "$tool" VmHWM)
    n=$(fds "$tool")
    [ -n "$hwm" ] && ((hwm > peak)) && peak=$hwm
    ((n > maxfds)) && maxfds=$n
    sleep 0.05
  done
  code=0
  wait "$tool" || code=$?
  ((code == 0)) || { failures=$((failures + 1)); tail -n 3 "$out/tool.out" >&2; }
  ms=$(($(date +%s%3N) - started))
  echo "$run,$code,$ms,$peak,$maxfds,$(status_kb "$emulator" VmRSS),$(fds "$emulator")" >>"$out/soak.csv"
  printf '\rrun %d/%d' "$run" "$runs" >&2
done
echo >&2

python3 - "$out/soak.csv" "$failures" <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
print(f"runs: {len(rows)}, failed runs: {sys.argv[2]}")
for key in ("tool_peak_rss_kb", "tool_max_fds", "emulator_rss_kb", "emulator_fds", "ms"):
    values = [float(r[key]) for r in rows if r[key]]
    print(f"{key}: first {values[0]:g}, last {values[-1]:g}, min {min(values):g}, max {max(values):g}")
PY
