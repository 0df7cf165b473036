#!/bin/sh
# Builds the Windows package: a zip of tarn_motion_rig.dll with the tools as
# .exe files, the protocol reference and the Wireshark dissector.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows
cd build/windows
cpack -G ZIP
