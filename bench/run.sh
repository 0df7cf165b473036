#!/bin/sh
# Builds the native preset and reports what an update costs: Google Benchmark
# medians, the update / bare send ratio over paired rounds with its spread
# (receiver drained on its own thread, order alternated), then the shipped
# library's tarn_motion_rig_update under callgrind: instructions per active
# and per inactive frame, sendto's user-space part included; and the delay
# that rig-monitor adds as a relay and a bridge, three times.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native --target frame_bench update_count tarn_motion_rig
bin=build/native/bin

"$bin/frame_bench" --benchmark_color=false "$@"

frames=100000
for kind in active inactive; do
    out=build/native/callgrind.update.$kind
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='tarn_motion_rig_update' \
        "$bin/update_count" "$kind" "$frames" >/dev/null 2>&1
    instructions=$(sed -n 's/^summary: //p' "$out")
    echo "tarn_motion_rig_update under callgrind: $((instructions / frames)) instructions per $kind frame ($instructions over $frames frames)"
done

# What rig-monitor adds between the game and rig software (relay and bridge),
# over three runs to show the spread.
cmake --build --preset native --target rig-monitor
for run in 1 2 3; do
    echo "rig-monitor's added delay, run $run:"
    python3 bench/relay_latency.py "$bin"
done

# A junk flood beside a 60 Hz game: rig-monitor and a bare receive loop.
cmake --build --preset native --target flood_bench
"$bin/flood_bench" "$bin/rig-monitor"

# What the bridge sends rig software, in g, for the flight and the rig check.
cmake --build --preset native --target rig-demo tarn_motion_rig
python3 bench/bridge_peaks.py "$bin"

# The ride through the reference car profile.
cmake --build --preset native --target ride_figures tarn_motion_rig
"$bin/ride_figures" | grep -v "^Motion rig"

# A long session: a million datagrams at 2 kHz into a recording monitor with
# eight live-view streams, two of which never read.
python3 bench/soak.py "$bin"

# Session reports of long sessions: written by rig-plot, opened in Chromium.
/usr/bin/python3 bench/long_report.py "$bin"

# A 2 GB capture through rig-replay: the first datagram's delay, peak memory.
cmake --build --preset native --target rig-replay
python3 bench/long_replay.py "$bin/rig-replay"

# The live view's CPU in headless Chromium, idle and at 60 Hz.
/usr/bin/python3 bench/live_view_cpu.py "$bin/rig-monitor"
