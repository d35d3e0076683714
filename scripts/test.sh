#!/usr/bin/env bash
# Builds and runs every test three times: with warnings as errors, under
# AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer; then the Windows build and its tests under wine. Each
# stage prints its duration, so the cost of each stays visible in the CI log.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() {
  local name=$1 started=$SECONDS
  shift
  "$@"
  echo "== stage ${name}: $((SECONDS - started)) s"
}

build_and_test() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
}

stage ci build_and_test ci
# Leaks count as failures; a report ends the test at once.
ASAN_OPTIONS="detect_leaks=1 abort_on_error=0 strict_string_checks=1 detect_stack_use_after_return=1" \
UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
  stage asan build_and_test asan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" stage tsan build_and_test tsan

# Windows: the cross build, and its tests under wine in a prefix of the
# build's own. The wine server is started first and wineboot run with their
# output thrown away: a server that inherits CTest's pipes keeps it waiting.
windows_build_and_test() {
  cmake --preset windows >/dev/null
  cmake --build --preset windows
  export WINEPREFIX="$PWD/build/windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  mkdir -p "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1 </dev/null
  wineboot --init >/dev/null 2>&1 </dev/null
  # Without a display wine makes no windows at all, and the dialog's tests
  # would only skip: let it fall back to its null graphics driver.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11,null /f >/dev/null 2>&1 </dev/null
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p >/dev/null 2>&1 </dev/null
  wineboot >/dev/null 2>&1 </dev/null
  ctest --preset windows
  # The installer, and the technician's install, upgrade and uninstall with
  # it; a second MSI of a higher version shows that it replaces the first.
  local package=build/windows/package
  mapfile -t built < <(scripts/package-windows.sh build/windows "$package")
  mapfile -t newer < <(VARLO_MSI_VERSION=99.0.0 scripts/package-windows.sh build/windows "$package/newer")
  scripts/test-windows-install.sh "${built[0]}" "${newer[0]}" "${built[1]}"
}
stage windows windows_build_and_test
