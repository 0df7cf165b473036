#!/bin/sh
# Builds the native preset and reports what an update costs: Google Benchmark
# medians with the update / bare send ratio, then the motion step's
# instruction count per frame under callgrind.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native --target frame_bench motion_step_count tarn_motion_rig
bin=build/native/bin

"$bin/frame_bench" --benchmark_color=false "$@"

frames=100000
out=build/native/callgrind.motion_step
valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='tarn::build_packet*' \
    "$bin/motion_step_count" "$frames" >/dev/null 2>&1
instructions=$(sed -n 's/^summary: //p' "$out")
echo "motion step under callgrind: $((instructions / frames)) instructions per frame ($instructions over $frames frames)"
