#!/bin/sh
# Builds everything and runs every test: the Windows DLL's suite under Wine
# (with its packaged zip), the native suite (which also compares its flight
# with the Windows one), the README's demo command, the native suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and a short run of each fuzz target.
#
# The tests spend most of their time waiting for the programs they drive, so
# the next presets build beside them, at a lower priority: a test that needs
# the processor gets it first.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
mkdir -p build

configure() {
    preset=$1
    shift
    cmake --preset "$preset" "$@" >/dev/null
}

# Builds the presets named, one after another, in the background, in a
# process group of their own, which ends with the script.
build_beside() {
    beside_log=build/building-beside.log
    setsid nice -n 10 sh -c 'for preset in "$@"; do cmake --build --preset "$preset" || exit 1; done' sh "$@" \
        >"$beside_log" 2>&1 &
    beside=$!
}
stop_beside() {
    [ -z "${beside:-}" ] || kill -- "-$beside" 2>/dev/null || true
}
trap stop_beside EXIT
trap 'exit 1' INT TERM

# Waits for the builds started by build_beside, and shows what they printed.
# Once the tests beside them are done, they build at the usual priority (where
# the system lets this user raise it back): on cores that other programs keep
# busy, a build at a lower priority would hardly move.
built_beside() {
    renice -n 0 -g "$beside" >/dev/null 2>&1 || true
    status=0
    wait "$beside" || status=$?
    beside=
    cat "$beside_log"
    [ "$status" -eq 0 ] || {
        echo "test.sh: a build beside the tests failed (above)" >&2
        exit "$status"
    }
}

echo "== windows"
configure windows
cmake --build --preset windows
configure native -DTARN_WINDOWS_BUILD_DIR="$PWD/build/windows"
build_beside native
ctest --preset windows

echo "== native (built beside the Windows tests)"
built_beside
configure asan
build_beside asan
ctest --preset native

echo "== the README's demo command, at full speed, on ports the system picks"
# The demo's own build is the native one without the tests: its preset is
# configured and its build planned, and the demo flies the tools the native
# build made.
configure demo
cmake --build --preset demo -- -n >/dev/null
RIG_WEB=0 TARN_TOOLS_DIR=build/native/bin scripts/demo.sh --fast --port 0 | tee build/demo-check.log
grep -q "lost 0, duplicated 0, out of order 0, malformed 0" build/demo-check.log

echo "== asan (built beside the native tests)"
built_beside
configure tsan
configure fuzz
build_beside tsan fuzz
ctest --preset asan

echo "== tsan and fuzz (built beside the asan tests)"
built_beside
ctest --preset tsan
ctest --preset fuzz
