#!/bin/sh
# Installs the Debian packages that the build, the tools and the tests need,
# when they are missing. Run as root (as on a fresh machine or in CI);
# otherwise it only names what is missing.
set -eu

packages="cmake ninja-build g++ clang libclang-rt-dev googletest libbenchmark-dev valgrind
g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
gnuplot-nox tshark python3 libcli11-dev libmpfr-dev libboost1.81-dev
chromium chromium-driver python3-selenium"

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing (run this script as root to install them)" >&2
    exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether ordinary users may capture; the answer does not matter here.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q $missing
