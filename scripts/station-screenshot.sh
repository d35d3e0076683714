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

# The same window run from a locked profile: a signed release of the
# master and the roll, its key trusted in a configuration folder of its own.
work=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
tool="$build/src/cli/varlo-iap"
export XDG_CONFIG_HOME="$work/config"
head -c 30000 /dev/urandom >"$work/master.bin"
head -c 20000 /dev/urandom >"$work/roll.bin"
"$tool" release keygen -o "$work/line3" --comment "Line 3 release key" >/dev/null
mkdir -p "$XDG_CONFIG_HOME/varlo-iap/keys" && cp "$work/line3.pub" "$XDG_CONFIG_HOME/varlo-iap/keys/"
"$tool" release create --name "Spring 2026" --sign "$work/line3.key" -o "$work/spring-2026.zip" \
  --master "$work/master.bin" --master-version 01.02.03.04.05.06 --roll "$work/roll.bin" --roll-version 02.00.00.00.00.01 >/dev/null
"$tool" station-profile create --release "$work/spring-2026.zip" --upgrade-on-plug -o "$work/line3.profile" >/dev/null
DISPLAY=$display QT_QPA_PLATFORM=xcb "$shooter" docs/station-profile.png --profile "$work/line3.profile"
echo "docs/station-profile.png written"
