#!/bin/sh
# The main job: builds the library and its tools, then flies the scripted
# session through the library in real time while rig-monitor shows the
# telemetry that arrives on 127.0.0.1:20790, in the terminal and in a browser
# at http://127.0.0.1:8790/. Options are passed to rig-demo (for example
# --shake 80, --fast, --pattern or --replay FILE.csv); --port P applies to
# both programs. RIG_WEB=[ADDRESS:]PORT serves the browser view elsewhere.
#
# Nothing is sent unless the monitor is listening on the port first: if
# another program (rig software, most likely) has the port, the demo does not
# fly, so it can never move a rig by surprise.
#
# TARN_TOOLS_DIR=DIR uses tools already built in DIR instead of building;
# TARN_DEMO_OUT=DIR writes the recordings, report and log to DIR instead of build.
set -eu
cd "$(dirname "$0")/.."

# --port P goes to the monitor, which listens on it (0: any free port), and
# the demo sends to the port the monitor names; the rest goes to rig-demo.
port=20790
count=$#
while [ "$count" -gt 0 ]; do
    argument=$1
    shift
    count=$((count - 1))
    case "$argument" in
        --port) port=${1:-}; [ "$count" -gt 0 ] && { shift; count=$((count - 1)); } ;;
        --port=*) port=${argument#--port=} ;;
        *) set -- "$@" "$argument" ;;
    esac
done

if [ -n "${TARN_TOOLS_DIR:-}" ]; then
    bin=$TARN_TOOLS_DIR
else
    scripts/install-deps.sh --demo
    cmake --preset demo >/dev/null
    cmake --build --preset demo
    bin=build/demo/bin
fi
out=${TARN_DEMO_OUT:-build}
mkdir -p "$out"
ready=$out/demo-monitor.ready
rm -f "$ready"

"$bin/rig-monitor" --port "$port" --until-idle 3 --ready-file "$ready" --web "${RIG_WEB:-8790}" --replace \
    --csv "$out/demo-session.csv" --pcap "$out/demo-session.pcap" &
monitor=$!
while [ ! -s "$ready" ] && kill -0 "$monitor" 2>/dev/null; do sleep 0.05; done
if [ ! -s "$ready" ]; then
    wait "$monitor" || true
    echo "demo.sh: the monitor could not listen on port $port, so the demo sent nothing." >&2
    echo "demo.sh: close the program that uses the port, or run: scripts/demo.sh --port ANOTHER_PORT" >&2
    exit 1
fi

listening=$(head -n 1 "$ready")
if [ "${RIG_WEB:-8790}" != 0 ] && [ -z "$(sed -n 2p "$ready")" ]; then
    echo "demo.sh: the browser view is off (its port is taken); the demo goes on. For it: RIG_WEB=ANOTHER_PORT scripts/demo.sh" >&2
fi

demo_status=0
"$bin/rig-demo" "$@" --port "${listening##*:}" >"$out/demo.log" 2>&1 || demo_status=$?
monitor_status=0
wait "$monitor" || monitor_status=$?
tail -n 1 "$out/demo.log"
if [ "$demo_status" -ne 0 ]; then
    echo "demo.sh: rig-demo failed (exit $demo_status); its output is in $out/demo.log" >&2
    exit "$demo_status"
fi
[ "$monitor_status" -eq 0 ] || exit "$monitor_status"
echo "recorded: $out/demo-session.csv and $out/demo-session.pcap"
"$bin/rig-plot" "$out/demo-session.csv" "$out/demo-session.html"
echo "open $out/demo-session.html in a browser for the session report"
