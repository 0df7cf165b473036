#!/bin/sh
# Runs a Windows program under Wine in a prefix of this project's own,
# initialising the prefix on first use.
set -e
: "${WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/tarn_motion_rig/wine}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1
    "${wine%64}server" -w 2>/dev/null || wineserver -w
fi
# A Linux program or script (a test driver) runs as itself: Wine would start
# it but always report success, whatever it returned. Windows programs start
# with "MZ"; Wine's own (cmd) are not files here.
program=$(command -v "$1" 2>/dev/null || true)
if [ -n "$program" ] && [ -f "$program" ] && [ "$(head -c 2 "$program")" != "MZ" ]; then
    exec "$@"
fi
# This Wine comes without its preloader, which keeps the addresses Wine needs
# free before anything else is mapped; with the layout randomised, about one
# start in a few hundred fails with "failed to map the shared user data"
# (exit 1, the message hidden by WINEDEBUG). A fixed layout keeps them free,
# where the system lets a program ask for one.
if setarch "$(uname -m)" -R true 2>/dev/null; then
    exec setarch "$(uname -m)" -R "$wine" "$@"
fi
exec "$wine" "$@"
