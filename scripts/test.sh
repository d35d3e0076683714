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
