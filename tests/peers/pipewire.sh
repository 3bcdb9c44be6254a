#!/bin/sh
# A private PipeWire (pipewire + wireplumber + pipewire-pulse, on a private session bus) for tests.
#   pipewire.sh start DIR   start it with its own XDG_RUNTIME_DIR (DIR/run) and HOME (DIR/home);
#                           returns once pipewire-pulse answers and the devices exist: sinks
#                           "speakers" (default) and "headset"; "micsink" feeds the source "mic"
#                           (default), a remap of its monitor.
#   pipewire.sh stop DIR    stop what was started in DIR (by the pids it wrote, nothing else).
# Clients reach it with XDG_RUNTIME_DIR=DIR/run HOME=DIR/home.
set -eu
cmd=$1
dir=$2

stop_pid() {
    f="$dir/$1.pid"
    [ -f "$f" ] || return 0
    pid=$(cat "$f")
    kill -TERM "$pid" 2>/dev/null || { rm -f "$f"; return 0; }
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$f"
}

case "$cmd" in
start)
    mkdir -p "$dir/home" "$dir/pw"
    mkdir -p -m 700 "$dir/run"
    chmod 700 "$dir/run"
    export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" D="$dir"
    dbus-run-session -- sh -c '
        pipewire & echo $! > "$D/pipewire.pid"
        sleep 0.3
        wireplumber & echo $! > "$D/wireplumber.pid"
        pipewire-pulse & echo $! > "$D/pipewire-pulse.pid"
        wait' </dev/null >"$dir/pw/pw.log" 2>&1 &
    echo $! > "$dir/session.pid"
    i=0
    until timeout 2 pactl info >/dev/null 2>&1; do
        i=$((i + 1))
        if [ $i -ge 150 ]; then
            echo "pipewire-pulse did not answer in time" >&2
            cat "$dir/pw/pw.log" >&2 || true
            exit 1
        fi
        sleep 0.1
    done
    pactl load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers >/dev/null
    pactl load-module module-null-sink sink_name=headset sink_properties=device.description=Headset >/dev/null
    pactl load-module module-null-sink sink_name=micsink sink_properties=device.description=MicSink >/dev/null
    pactl load-module module-remap-source source_name=mic master=micsink.monitor \
        source_properties=device.description=Microphone >/dev/null
    i=0
    until pactl set-default-sink speakers 2>/dev/null && pactl set-default-source mic 2>/dev/null &&
        pactl info | grep -q 'Default Sink: speakers' && pactl info | grep -q 'Default Source: mic'; do
        i=$((i + 1))
        if [ $i -ge 100 ]; then
            echo "the test devices did not appear" >&2
            exit 1
        fi
        sleep 0.1
    done
    ;;
stop)
    stop_pid pipewire-pulse
    stop_pid wireplumber
    stop_pid pipewire
    stop_pid session
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 64
    ;;
esac
