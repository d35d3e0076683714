#!/usr/bin/env bash
# Makes docs/station.png: the station window with eight emulated devices on
# a virtual X screen, the screen's root window captured mid-run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/default}
shooter="$build/tests/ui/station/station_screenshot"
[ -x "$shooter" ] || { echo "station-screenshot: build $shooter first" >&2; exit 2; }
display=:${SCREEN_NUMBER:-93}
Xvfb "$display" -screen 0 1100x820x24 -nolisten tcp &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
sleep 1
DISPLAY=$display QT_QPA_PLATFORM=xcb "$shooter" docs/station.png
echo "docs/station.png written"
