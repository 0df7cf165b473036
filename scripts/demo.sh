#!/bin/sh
# The main job: builds the library and its tools, then flies the scripted
# session through the library in real time while rig-monitor shows the
# telemetry that arrives on 127.0.0.1:20790. Options are passed to rig-demo
# (for example --shake 80 or --replay FILE.csv).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native --target tarn_motion_rig rig-demo rig-monitor rig-plot
bin=build/native/bin

(sleep 1 && "$bin/rig-demo" "$@" >build/demo.log 2>&1) &
"$bin/rig-monitor" --until-idle 2 --csv build/demo-session.csv --pcap build/demo-session.pcap
wait
tail -n 1 build/demo.log
echo "recorded: build/demo-session.csv and build/demo-session.pcap"
if command -v gnuplot >/dev/null 2>&1; then
    "$bin/rig-plot" build/demo-session.csv build/demo-session.png
fi
