#!/bin/sh
# start: one Wine server for a whole test run, with Wine's own services
# started here, where no test reads their output. Each program then finds
# them running. Without it, each program started a server of its own; the
# services it started held the program's output open until that server
# lingered out (3 s), and a program started as a server went away could find
# none to talk to. The server ends a minute after the last program, should
# stop never come.
# stop: ends it.
set -e
run="$(dirname "$0")/wine-run.sh"
case "$1" in
start)
    "$run" wineserver -w # the one an earlier program left lingering
    "$run" wineserver -p60 </dev/null >/dev/null 2>&1
    "$run" cmd /c exit </dev/null >/dev/null 2>&1
    ;;
stop)
    "$run" wineserver -k || true # none left: the minute is over
    ;;
*)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
