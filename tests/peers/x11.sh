#!/bin/bash
# A private X server for one test: Xvfb on a free display, with openbox unless --no-wm is given.
# Prints "DISPLAY=:N" once it is ready, then runs until SIGTERM or until its parent goes away,
# and stops only the processes it started.
set -u
wm=1
[ "${1:-}" = "--no-wm" ] && wm=0
parent=$PPID
T=$(mktemp -d /tmp/kelvarin-x11.XXXXXX)
mkdir -m 700 "$T/run" "$T/home"
xvfb=""
openbox_pid=""
cleanup() {
    [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$T"
}
trap 'cleanup; exit 0' TERM INT HUP
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$T/display" 2>"$T/xvfb.log" &
xvfb=$!
for _ in $(seq 1 400); do
    [ -s "$T/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || { echo "x11.sh: Xvfb did not start" >&2; cat "$T/xvfb.log" >&2; exit 1; }
    sleep 0.05
done
[ -s "$T/display" ] || { echo "x11.sh: Xvfb gave no display" >&2; exit 1; }
display=":$(tr -d '\n' <"$T/display")"
export DISPLAY=$display HOME=$T/home XDG_RUNTIME_DIR=$T/run

if [ $wm = 1 ]; then
    openbox >"$T/openbox.log" 2>&1 &
    openbox_pid=$!
    ready=0
    for _ in $(seq 1 400); do
        if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then ready=1; break; fi
        sleep 0.05
    done
    [ $ready = 1 ] || { echo "x11.sh: openbox did not start" >&2; cat "$T/openbox.log" >&2; exit 1; }
fi

echo "DISPLAY=$display"
while kill -0 "$parent" 2>/dev/null && kill -0 "$xvfb" 2>/dev/null; do
    sleep 0.5 &
    wait $!
done
