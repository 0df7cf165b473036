#!/bin/sh
# Runs the test command as CI does (.ci/run with CI=true and no standard
# input, on a fresh clone of the committed HEAD) while spinning shells keep
# the cores busy, and prints its exit status and time.
#
#   bench/busy_run.sh [CPUS [SPINNERS]]
#
# CPUS (a taskset list such as 2,3; "all" for no list) holds the run and the
# spinners to those cores, so that two cores of a larger machine stand in for
# a 2-core one. SPINNERS (2 unless given; 0 for the time on an idle machine)
# is how many spinning shells run beside it.
# The run has a network namespace of its own (loopback only) and a Wine prefix
# of its own, so several runs can go side by side on different cores without
# sharing a port, and nothing it sends can leave the machine. The packages and
# the npm test tool are installed before the network is left behind, so the
# time is that of a machine with its packages already installed. Needs root.
set -eu
case "${1:-}" in
    -h | --help)
        sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'
        exit 0
        ;;
esac
repo=$(cd "$(dirname "$0")/.." && pwd)
cpus=${1:-all}
spinners=${2:-2}
[ "$cpus" != all ] || cpus=
if [ "$(id -u)" -ne 0 ]; then
    echo "busy_run.sh: needs root (for a network namespace of its own)" >&2
    exit 2
fi
if [ -n "$cpus" ] && ! taskset -c "$cpus" true 2>/dev/null; then
    echo "busy_run.sh: CPUS must be cores of this machine, as taskset -c takes them (such as 2,3): $cpus" >&2
    exit 2
fi
case "$spinners" in
    '' | *[!0-9]*)
        echo "busy_run.sh: SPINNERS must be a number of spinning shells: $spinners" >&2
        exit 2
        ;;
esac

# Always called in a subshell of its own: `exec`, so that a spinner's `$!` is
# the spinner itself, which the trap below can stop.
pinned() {
    if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}

dir=$(mktemp -d /var/tmp/busy-run.XXXXXX)
git clone -q "$repo" "$dir/repo"
commit=$(git -C "$dir/repo" rev-parse --short HEAD)
"$dir/repo/scripts/install-deps.sh" >"$dir/install.log" 2>&1

pids=
for _ in $(seq "$spinners"); do
    pinned sh -c 'while :; do :; done' &
    pids="$pids $!"
done
trap 'kill $pids 2>/dev/null || true' EXIT INT TERM

what="run of $commit on cores ${cpus:-all} beside $spinners spinning shells"
echo "$what: $dir/ci.log"
start=$(date +%s)
status=0
(cd "$dir/repo" && CI=true XDG_CACHE_HOME="$dir/cache" pinned \
    unshare --net -- sh -c 'ip link set lo up && exec sh .ci/run' </dev/null >"$dir/ci.log" 2>&1) || status=$?
seconds=$(($(date +%s) - start))

# Every spinner must have run to the end for the run to count as busy.
busy=yes
for pid in $pids; do kill -0 "$pid" 2>/dev/null || busy=no; done
echo "$what: exit $status in $((seconds / 60)) min $((seconds % 60)) s (spinners alive to the end: $busy)"
[ "$status" -eq 0 ] && [ "$busy" = yes ]
