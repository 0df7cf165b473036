#!/bin/sh
# Runs the test command as CI does (.ci/run with CI=true and no standard
# input, on a fresh clone of the committed HEAD) while two spinning shells keep
# the cores busy, and prints its exit status and time.
#
#   bench/busy_run.sh [CPUS]
#
# CPUS (a taskset list such as 2,3) holds the run and both spinners to those
# cores, so that two cores of a larger machine stand in for a 2-core one.
# The run has a network namespace of its own (loopback only) and a Wine prefix
# of its own, so several runs can go side by side on different cores without
# sharing a port, and nothing it sends can leave the machine. The packages and
# the npm test tool are installed before the network is left behind, so the
# time is that of a machine with its packages already installed. Needs root.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
cpus=${1:-}
if [ "$(id -u)" -ne 0 ]; then
    echo "busy_run.sh: needs root (for a network namespace of its own)" >&2
    exit 2
fi

pinned() {
    if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

dir=$(mktemp -d /var/tmp/busy-run.XXXXXX)
git clone -q "$repo" "$dir/repo"
commit=$(git -C "$dir/repo" rev-parse --short HEAD)
"$dir/repo/scripts/install-deps.sh" >"$dir/install.log" 2>&1

pinned sh -c 'while :; do :; done' &
spinner1=$!
pinned sh -c 'while :; do :; done' &
spinner2=$!
trap 'kill $spinner1 $spinner2 2>/dev/null || true' EXIT INT TERM

echo "busy run of $commit on cores ${cpus:-all}: $dir/ci.log"
start=$(date +%s)
status=0
(cd "$dir/repo" && CI=true XDG_CACHE_HOME="$dir/cache" pinned \
    unshare --net -- sh -c 'ip link set lo up && exec sh .ci/run' </dev/null >"$dir/ci.log" 2>&1) || status=$?
seconds=$(($(date +%s) - start))

# Both spinners must have run to the end for the run to count as busy.
busy=yes
kill -0 $spinner1 2>/dev/null && kill -0 $spinner2 2>/dev/null || busy=no
echo "busy run of $commit on cores ${cpus:-all}: exit $status in $((seconds / 60)) min $((seconds % 60)) s (spinners alive to the end: $busy)"
[ "$status" -eq 0 ] && [ "$busy" = yes ]
