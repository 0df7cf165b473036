#!/bin/sh
# The long check of the library's atan2 and asin: every float in [-1, 1]
# through asin and 10^9 random atan2 pairs plus the hard cases, each held to
# the correctly rounded result (long double, settled by MPFR near rounding
# boundaries). A few minutes on two cores; the test command runs a sample.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native --target rounding_check
time build/native/bin/rounding_check --full
