#!/usr/bin/env bash
# Long soak: consecutive upgrades of the master unit through the command-line
# tool against ONE emulator process, with random chunk loss, on the real
# clock. Records per run the tool's peak resident memory and most open
# descriptors, and the emulator's resident memory and open descriptors after
# the run, so growth between runs shows; and checks per run, from the record
# the emulator writes when the tool's connection ends, that the master's
# flash holds the image and that the emulator saw no protocol violation. A
# run that exits 0 without both counts as failed.
#
#   scripts/soak.sh [runs, default 200] [pages per image, default 4] [chunk loss, default 0.02]
#
# Writes build/soak/soak.csv and prints a summary (first, last, maximum).
# Stopped by SIGINT or SIGTERM, it ends the run under way unrecorded and
# still prints the summary of the runs that finished.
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
# The figures hold for this commit only.
commit="$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ' with local changes')"

devices=$(mktemp -d /tmp/varlo-soak.XXXXXX)
chmod 700 "$devices"
image=$out/image.bin
head -c $((pages * 1024 - 100)) /dev/urandom >"$image"
# The flash holds the image padded with 0xFF to whole pages.
digest=$( { cat "$image"; head -c 100 /dev/zero | tr '\0' '\377'; } | sha256sum | cut -d' ' -f1)
summary=$out/emulator.json

"$out/varlo-iap-emulator" --devices-dir "$devices" --seed 7 --drop-chunk "$loss" \
  --summary "$summary" >"$out/emulator.out" 2>"$out/emulator.err" &
emulator=$!
cleanup() {
  kill "$emulator" 2>/dev/null || true
  wait "$emulator" 2>/dev/null || true
  rm -rf "$devices"
}
trap cleanup EXIT
stop=0
trap 'stop=1' INT TERM

for _ in $(seq 100); do
  socket=$(head -n 1 "$out/emulator.out" 2>/dev/null || true)
  [ -n "$socket" ] && [ -S "$socket" ] && break
  sleep 0.1
done
[ -S "$socket" ] || { echo "the emulator did not start" >&2; exit 1; }

status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
# The process may end between two samples: then it has no descriptors.
fds() { { ls "/proc/$1/fd" 2>/dev/null || true; } | wc -l; }

# What the emulator recorded once the run's connection ended: whether the
# master's flash is the image, and how many violations it has seen so far.
record() {
  python3 - "$summary" "$digest" <<'PY'
import json, sys
record = json.load(open(sys.argv[1]))
master = next(u for u in record["units"] if u["name"] == "master")
print(f"{int(master['imageSha256'] == sys.argv[2])},{len(record['violations'])}")
PY
}

echo "run,exit,ms,tool_peak_rss_kb,tool_max_fds,emulator_rss_kb,emulator_fds,flash_is_image,violations" >"$out/soak.csv"
failures=0
tool=
for run in $(seq "$runs"); do
  ((stop)) && break
  rm -f "$summary"
  started=$(date +%s%3N)
  "$out/varlo-iap" --device "$socket" upgrade --target master "$image" >"$out/tool.out" 2>&1 &
  tool=$!
  peak=0 maxfds=0
  # Sample while the tool runs; VmHWM is the kernel's own peak, so the last
  # sample before exit holds the run's peak.
  while ((!stop)) && kill -0 "$tool" 2>/dev/null; do
    hwm=$(status_kb "$tool" VmHWM)
    n=$(fds "$tool")
    [ -n "$hwm" ] && ((hwm > peak)) && peak=$hwm
    ((n > maxfds)) && maxfds=$n
    sleep 0.05
  done
  if ((stop)); then
    # A run cut short says nothing about the tool: it is left out.
    kill "$tool" 2>/dev/null || true
    wait "$tool" 2>/dev/null || true
    break
  fi
  code=0
  wait "$tool" || code=$?
  ms=$(($(date +%s%3N) - started))
  for _ in $(seq 100); do
    [ -s "$summary" ] && break
    sleep 0.05
  done
  checked=$( [ -s "$summary" ] && record || echo "0,?")
  if ((code != 0)) || [ "$checked" != "1,0" ]; then
    failures=$((failures + 1))
    echo "run $run: exit $code, flash is the image and violations: $checked" >&2
    tail -n 3 "$out/tool.out" >&2
  fi
  echo "$run,$code,$ms,$peak,$maxfds,$(status_kb "$emulator" VmRSS),$(fds "$emulator"),$checked" >>"$out/soak.csv"
  printf '\rrun %d/%d' "$run" "$runs" >&2
done
echo >&2

((stop)) && echo "stopped after $((run - 1)) of $runs runs" >&2
python3 - "$out/soak.csv" "$failures" "$commit" <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
print(f"commit: {sys.argv[3]}")
print(f"runs: {len(rows)}, failed runs: {sys.argv[2]}")
if not rows:
    sys.exit(0)
print(f"runs with the flash equal to the image: {sum(r['flash_is_image'] == '1' for r in rows)}, "
      f"digest mismatches: {sum(r['flash_is_image'] != '1' for r in rows)}")
print(f"violations at the end: {rows[-1]['violations']}")
for key in ("tool_peak_rss_kb", "tool_max_fds", "emulator_rss_kb", "emulator_fds", "ms"):
    values = [float(r[key]) for r in rows if r[key]]
    print(f"{key}: first {values[0]:g}, last {values[-1]:g}, min {min(values):g}, max {max(values):g}")
PY
