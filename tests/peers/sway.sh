#!/bin/bash
# A private headless Wayland compositor for one test: sway (run as nobody when started as root,
# since sway refuses root), or weston with --weston. Prints XDG_RUNTIME_DIR=, WAYLAND_DISPLAY=
# and, for sway, SWAYSOCK= once the compositor listens; then runs until SIGTERM or until its
# parent goes away, and stops only the compositor it started.
set -u
kind=sway
[ "${1:-}" = "--weston" ] && kind=weston
parent=$PPID
T=$(mktemp -d /tmp/kelvarin-wl.XXXXXX)
chmod 755 "$T"
mkdir -m 700 "$T/run"
mkdir -m 755 "$T/home"
comp=""
cleanup() {
    [ -n "$comp" ] && kill "$comp" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$T"
}
trap 'cleanup; exit 0' TERM INT HUP
trap cleanup EXIT

as_user=()
if [ "$(id -u)" = 0 ]; then
    chown nobody:nogroup "$T/run" "$T/home"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
base_env=(env -i PATH=/usr/bin:/bin HOME="$T/home" XDG_RUNTIME_DIR="$T/run")

if [ $kind = sway ]; then
    printf 'xwayland disable\noutput HEADLESS-1 resolution 1280x800\n' >"$T/home/config"
    chmod 644 "$T/home/config"
    "${base_env[@]}" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 "${as_user[@]}" \
        sway -c "$T/home/config" >"$T/log" 2>&1 &
    comp=$!
else
    # No desktop shell and no input method: weston would start helper clients for them.
    printf '[core]\nshell=fullscreen-shell.so\n[input-method]\npath=\n' >"$T/home/weston.ini"
    chmod 644 "$T/home/weston.ini"
    "${base_env[@]}" "${as_user[@]}" weston --backend=headless-backend.so --socket=wayland-1 \
        --config="$T/home/weston.ini" --idle-time=0 >"$T/log" 2>&1 &
    comp=$!
fi

sock=""
for _ in $(seq 1 600); do
    for s in "$T"/run/wayland-*; do
        case "$s" in *.lock) continue ;; esac
        [ -S "$s" ] && sock=$(basename "$s")
    done
    if [ -n "$sock" ]; then
        if [ $kind = weston ]; then break; fi
        ipc=$(ls "$T"/run/sway-ipc.*.sock 2>/dev/null | head -n1)
        [ -n "$ipc" ] && break
    fi
    kill -0 "$comp" 2>/dev/null || { echo "sway.sh: $kind did not start" >&2; cat "$T/log" >&2; exit 1; }
    sleep 0.05
done
[ -n "$sock" ] || { echo "sway.sh: no Wayland socket" >&2; cat "$T/log" >&2; exit 1; }

echo "XDG_RUNTIME_DIR=$T/run"
echo "WAYLAND_DISPLAY=$sock"
[ $kind = sway ] && echo "SWAYSOCK=$ipc"
echo "READY"
while kill -0 "$parent" 2>/dev/null && kill -0 "$comp" 2>/dev/null; do
    sleep 0.5 &
    wait $!
done
