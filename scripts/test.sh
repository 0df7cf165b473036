#!/bin/sh
# Builds everything and runs every test: the Windows DLL's suite under Wine
# (with its packaged zip), the native suite (which also compares its flight
# with the Windows one), the README's demo command, the native suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and a short run of each fuzz target.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

run() {
    preset=$1
    shift
    echo "== $preset"
    cmake --preset "$preset" "$@" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
}

run windows
run native -DTARN_WINDOWS_BUILD_DIR="$PWD/build/windows"

echo "== the README's demo command, at full speed, on ports the system picks"
# The demo's own build is the native one without the tests: its preset is
# configured and its build planned, and the demo flies the tools the native
# build made.
cmake --preset demo >/dev/null
cmake --build --preset demo -- -n >/dev/null
RIG_WEB=0 TARN_TOOLS_DIR=build/native/bin scripts/demo.sh --fast --port 0 | tee build/demo-check.log
grep -q "lost 0, duplicated 0, out of order 0, malformed 0" build/demo-check.log

run asan
run tsan
run fuzz
