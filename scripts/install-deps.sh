#!/bin/sh
# Installs the Debian 12 packages that are missing: with --demo only what the
# demo needs (a compiler, CMake, the tools' header-only libraries, zlib and
# the browser libraries that their pages carry inside them), without
# recommended packages; otherwise also everything the tests need. Run as root
# (as on a fresh machine or in CI); otherwise it only names what is missing
# and exits 1.
set -eu

packages="cmake ninja-build g++ libcli11-dev libboost1.81-dev zlib1g-dev libjs-three libjs-dygraphs"
if [ "${1:-}" != "--demo" ]; then
    packages="$packages clang libclang-rt-dev googletest libbenchmark-dev valgrind
g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64
gnuplot-nox tshark python3 libmpfr-dev iproute2
chromium chromium-driver python3-selenium nodejs"
fi

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $package"
    fi
done
# Debian's nodejs comes without npm; NodeSource's has its own.
if [ "${1:-}" != "--demo" ] && ! command -v npm >/dev/null 2>&1; then
    missing="$missing npm"
fi

install_missing() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages:$missing (run this script as root to install them)" >&2
        exit 1
    fi
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    # tshark asks whether ordinary users may capture; the answer does not matter here.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
    apt-get update -q
    if [ "${1:-}" = "--demo" ]; then
        # shellcheck disable=SC2086
        apt-get install -y -q --no-install-recommends $missing
    else
        # shellcheck disable=SC2086
        apt-get install -y -q $missing
    fi
}
[ -z "$missing" ] || install_missing "$@"

# The tests' independent reader of OutSim datagrams comes from npm.
tools="$(dirname "$0")/../build/test-tools"
if [ "${1:-}" != "--demo" ] && [ ! -f "$tools/node_modules/node-insim/package.json" ]; then
    npm install --prefix "$tools" --no-audit --no-fund --loglevel=error node-insim@6.0.0
fi
