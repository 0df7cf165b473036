#!/bin/sh
# The main job: builds the library and its host stand-in, then flies a few
# seconds of frames through the library to a loopback receiver.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native --target tarn_motion_rig rig-host
exec build/native/bin/rig-host "$@"
