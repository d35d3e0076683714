#!/usr/bin/env bash
# Builds and runs every test: the whole suite with warnings as errors, then
# every test again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --preset ci

cmake --preset tsan >/dev/null
cmake --build --preset tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan

# Windows: the cross build, and its tests under wine in a prefix of the
# build's own. The wine server is started first and wineboot run with their
# output thrown away: a server that inherits CTest's pipes keeps it waiting.
cmake --preset windows >/dev/null
cmake --build --preset windows
export WINEPREFIX="$PWD/build/windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1 </dev/null
wineboot --init >/dev/null 2>&1 </dev/null
ctest --preset windows
