#!/bin/sh
# A private PulseAudio daemon for tests, headless and as any user.
#   pulseaudio.sh start DIR   start it with its own XDG_RUNTIME_DIR (DIR/run) and HOME (DIR/home);
#                             returns once `pactl info` answers. Sinks: "speakers" (default) and
#                             "headset"; "micsink" feeds the source "mic" (default), a remap of
#                             its monitor, so a tone played into micsink is heard on the mic.
#   pulseaudio.sh stop DIR    stop the daemon started in DIR (by its pid, nothing else).
# Clients reach it with XDG_RUNTIME_DIR=DIR/run HOME=DIR/home.
set -eu
cmd=$1
dir=$2
pidfile="$dir/pa.pid"

case "$cmd" in
start)
    mkdir -p "$dir/home" "$dir/pa"
    mkdir -p -m 700 "$dir/run"
    chmod 700 "$dir/run"
    cat > "$dir/pa/default.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
load-module module-null-sink sink_name=headset sink_properties=device.description=Headset
load-module module-null-sink sink_name=micsink sink_properties=device.description=MicSink
load-module module-remap-source source_name=mic master=micsink.monitor source_properties=device.description=Microphone
set-default-sink speakers
set-default-source mic
PA
    export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home"
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --disallow-exit \
        --file="$dir/pa/default.pa" --log-target="file:$dir/pa/pa.log" \
        </dev/null >/dev/null 2>&1 &
    echo $! > "$pidfile"
    i=0
    while [ $i -lt 150 ]; do
        if timeout 2 pactl info >/dev/null 2>&1; then exit 0; fi
        if ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
            echo "pulseaudio ended at start-up" >&2
            cat "$dir/pa/pa.log" >&2 || true
            exit 1
        fi
        sleep 0.1
        i=$((i + 1))
    done
    echo "pulseaudio did not answer in time" >&2
    exit 1
    ;;
stop)
    [ -f "$pidfile" ] || exit 0
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || exit 0
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$pidfile"
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 64
    ;;
esac
