#!/usr/bin/env bash
# The main job, rehearsed without hardware: starts the device emulator as a
# virtual USB device, makes a sample firmware image, upgrades the master unit
# with the command-line tool and checks that the unit's flash holds the image.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/default}
tool="$build/src/cli/varlo-iap"
emulator="$build/src/emulator/varlo-iap-emulator"
for f in "$tool" "$emulator"; do
  [ -x "$f" ] || { echo "demo: $f is missing; build first (cmake --build --preset default)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/varlo-demo.XXXXXX")
emulator_pid=""
cleanup() {
  [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null && wait "$emulator_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A sample image of 24 pages and a bit, so the last page is padded.
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 7 + (i >> 8)) & 0xFF for i in range(24 * 1024 + 300)))" \
  > "$work/sample.bin"

export VARLO_IAP_DEVICES_DIR="$work/devices"
"$emulator" --summary "$work/summary.json" --exit-after-upgrade > "$work/emulator.out" 2> "$work/emulator.err" &
emulator_pid=$!

echo "== Upgrading the master unit of the emulated device with sample.bin"
status=0
"$tool" --wait 10 upgrade --target master "$work/sample.bin" || status=$?
wait "$emulator_pid" 2>/dev/null || true
emulator_pid=""

expected=$(python3 -c "
import hashlib, sys
data = open(sys.argv[1], 'rb').read()
print(hashlib.sha256(data + b'\xff' * (-len(data) % 1024)).hexdigest())" "$work/sample.bin")
flashed=$(python3 -c "
import json, sys
print(next(u['imageSha256'] for u in json.load(open(sys.argv[1]))['units'] if u['name'] == 'master'))" "$work/summary.json")

echo "== varlo-iap exited with $status"
if [ "$status" -eq 0 ] && [ "$expected" = "$flashed" ]; then
  echo "== Result: the master unit's flash holds the image (SHA-256 $flashed)"
else
  echo "== Result: FAILED (image $expected, flash ${flashed:-none})" >&2
  exit 1
fi
