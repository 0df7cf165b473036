#!/bin/sh
# Builds everything and runs every test: the Windows DLL's suite under Wine,
# the native suite (which also compares its flight with the Windows one), the
# native suite under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# concurrency tests under ThreadSanitizer.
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
run asan
run tsan
