#!/usr/bin/env bash
# A station rehearsed without hardware: one emulator process plays eight
# devices, the command-line tool upgrades the master unit of all of them at
# once and prints its table; then every unit's flash is checked against the
# image.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/default}
tool="$build/src/cli/varlo-iap"
emulator="$build/src/emulator/varlo-iap-emulator"
count=${DEVICES:-8}
for f in "$tool" "$emulator"; do
  [ -x "$f" ] || { echo "demo-station: $f is missing; build first (cmake --build --preset default)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/varlo-station.XXXXXX")
emulator_pid=""
cleanup() {
  [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null && wait "$emulator_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The sample image of scripts/demo.sh: 24 pages and a bit.
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 7 + (i >> 8)) & 0xFF for i in range(24 * 1024 + 300)))" \
  > "$work/sample.bin"

export VARLO_IAP_DEVICES_DIR="$work/devices"
"$emulator" --count "$count" --summary "$work/summary.json" > "$work/emulator.out" 2> "$work/emulator.err" &
emulator_pid=$!
# The emulator prints one path per device once they are all offered.
for _ in $(seq 50); do
  [ "$(wc -l < "$work/emulator.out")" -ge "$count" ] && break
  sleep 0.1
done

echo "== Upgrading the master unit of $count emulated devices at once with sample.bin"
status=0
"$tool" --device all upgrade --target master --log-dir "$work/logs" "$work/sample.bin" || status=$?
kill "$emulator_pid"
wait "$emulator_pid" 2>/dev/null || true
emulator_pid=""

expected=$(python3 -c "
import hashlib, sys
data = open(sys.argv[1], 'rb').read()
print(hashlib.sha256(data + b'\xff' * (-len(data) % 1024)).hexdigest())" "$work/sample.bin")
same=$(python3 -c "
import json, sys
records = json.load(open(sys.argv[1]))
records = records if isinstance(records, list) else [records]
print(sum(1 for r in records for u in r['units'] if u['name'] == 'master' and u['imageSha256'] == sys.argv[2]))" \
  "$work/summary.json" "$expected")

echo "== varlo-iap exited with $status; records in $work/logs (removed on exit)"
if [ "$status" -eq 0 ] && [ "$same" -eq "$count" ]; then
  echo "== Result: all $count master units hold the image (SHA-256 $expected)"
else
  echo "== Result: FAILED ($same of $count flashes hold the image $expected)" >&2
  exit 1
fi
