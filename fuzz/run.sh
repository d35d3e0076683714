#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset, clang) and runs each for a
# while: fuzz/run.sh [seconds per target, default 120] [target ...]
#
# The kept corpus (fuzz/corpus/<target>) seeds each run and is never written
# here; what the run finds goes to build/fuzz/work/<target>, crashes and
# hangs to build/fuzz/findings/<target>. A finding worth keeping is copied
# into the kept corpus under the name of the fault it caught.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-120}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(reply_frame config_loader firmware_file hostile_device cli_args recording_reader)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

for target in "${targets[@]}"; do
  work=build/fuzz/work/$target findings=build/fuzz/findings/$target
  mkdir -p "$work" "$findings"
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$findings/")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  [ "$target" = config_loader ] && options+=(-dict=fuzz/config.dict)
  echo "== $target: ${seconds} s"
  # Sanitizer reports end the run with a finding; leaks count as findings.
  "build/fuzz/fuzz/$target" "${options[@]}" "$work" "fuzz/corpus/$target" 2>&1 |
    tee "build/fuzz/$target.log" | grep -E '^(#[0-9]+ +DONE|stat::|==[0-9]+==ERROR|SUMMARY|property broken|artifact_prefix|Test unit written)' || true
done
