#!/usr/bin/env bash
# Builds the benchmarks if needed, runs them and prints one line per result:
#   bench NAME: RATIO (target OP VALUE) ok|MISS
# Every ratio compares two cases measured in this same run; no absolute time is judged.
#   BUILD_DIR   build directory (default: build-bench in the repository)
#   REPETITIONS repetitions per benchmark, the median is used (default: 3)
#   BENCH_ONLY  the groups to run, separated by spaces or commas (default: all of them):
#               audio (writer, push, join), fidelity, store, switch, app (the program's idle,
#               recording and memory lines; BENCH_IDLE_S etc. as bench/app_bench.py says)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
reps="${REPETITIONS:-3}"
only="${BENCH_ONLY:-}"
only=" ${only//,/ } "
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Whether a group is selected.
wanted() {
  [ -z "${BENCH_ONLY:-}" ] || [[ "$only" == *" $1 "* ]]
}

# Runs a Google Benchmark binary REPETITIONS times and writes, as JSON, each benchmark's median
# over the repetitions (or its single run) by its run name.
medians() {
  local binary="$1" out="$2"
  "$binary" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_out="$out.raw" --benchmark_out_format=json >/dev/null 2>&1
  python3 - "$out.raw" "$out" <<'PY'
import json, sys

data = json.load(open(sys.argv[1]))
median = {}
for b in data["benchmarks"]:
    if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
        continue
    if b.get("run_type") == "aggregate" or b["run_name"] not in median:
        median[b["run_name"]] = b
json.dump(median, open(sys.argv[2], "w"))
PY
}

if wanted audio || wanted store || wanted fidelity || wanted switch; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKELVARIN_BUILD_APP=OFF -DKELVARIN_BUILD_BENCH=ON >/dev/null
  fi
fi

if wanted audio; then
cmake --build "$build" --target audio_bench >/dev/null
medians "$build/bench/audio_bench" "$tmp/audio.json"

python3 - "$tmp/audio.json" <<'PY'
import json, sys

median = json.load(open(sys.argv[1]))

def time(name, kind):
    b = median[name]
    return b[kind]  # both in the benchmark's own unit

def line(name, ratio, op, target, extra_ok=True):
    limit = float(target)
    ok = (ratio <= limit if op == "<=" else ratio >= limit) and extra_ok
    print(f"bench {name}: {ratio:.2f} (target {op} {target}) {'ok' if ok else 'MISS'}")

# Writer: CPU time of one second through take-frame, mix, meter, fade, encode and paging
# against bare opus_encode_float of exactly the frames the writer encoded (recorded from a
# writer run in this same process), so that only our own work makes the difference.
line("writer_overhead",
     time("BM_WriterSecond/min_time:2.000", "cpu_time") /
     time("BM_BareEncodeSecond/min_time:2.000", "cpu_time"), "<=", "1.05")

# Push path: audio seconds pushed per CPU second; the output vector must be the only
# allocation of a push.
for bench, name in [("BM_PushMicUnity", "push_mic_ratio_1"),
                    ("BM_PushMicRamping", "push_mic_ramping"),
                    ("BM_PushSystemUnity", "push_system_ratio_1"),
                    ("BM_PushSystemRamping", "push_system_ramping")]:
    b = median[bench]
    line(name, b["audio_seconds"], ">=", "200", b["allocs_per_push"] <= 1.01)

# Joiner: wall time of joining one hour against a plain read+write copy of the same bytes
# (both sync their output to the disk; the join also renames it into place and syncs the
# directory).
for n, name in [(1, "join_1_segment"), (50, "join_50_segments")]:
    line(name,
         time(f"BM_JoinHour/{n}/min_time:2.000", "real_time") /
         time(f"BM_CopyHour/{n}/min_time:2.000", "real_time"), "<=", "2.0")

# The same 50 segments joined by `ffmpeg -f concat -c copy`: how many times faster the join is.
line("join_vs_ffmpeg_concat",
     time("BM_FfmpegConcatHour/50/min_time:2.000", "real_time") /
     time("BM_JoinHour/50/min_time:2.000", "real_time"), ">=", "5")
PY
fi

# Fidelity under load: the load test against a private PulseAudio (busy threads, twice the
# cores, started by the test), 60 s of gated tones recorded by the program and by bare parec in
# the same seconds. The ratio is the program's worst one-second pitch error against parec's
# (floored at the measurement's 0.01 %); the target is the channel offset's 5th-95th
# percentile spread in ms.
if wanted fidelity; then
cmake --build "$build" --target capture_linux_pulseaudio_fidelity_tests >/dev/null
fidelity_log="$tmp/fidelity.log"
"$build/capture-linux/capture_linux_pulseaudio_fidelity_tests" \
  --gtest_filter='capture_linux_pulseaudio_fidelity.TruePitchAndAlignedChannelsUnderLoad' \
  >"$fidelity_log" 2>&1 || true
python3 - "$fidelity_log" <<'PY'
import re, sys

text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
product = re.search(r"product : pitch worst ([0-9.]+) %.*?offset spread ([0-9.]+) ms", text)
parec = re.search(r"parec   : pitch worst ([0-9.]+) %", text)
if not product or not parec:
    print("bench fidelity_under_load: 0.00 (target spread <= 20) MISS (no measurement)")
    sys.exit(0)
ratio = float(product.group(1)) / max(float(parec.group(1)), 0.01)
spread = float(product.group(2))
print(f"bench fidelity_under_load: {ratio:.2f} (target spread {spread:.1f} <= 20) "
      f"{'ok' if spread <= 20 else 'MISS'}")
PY
fi

# Store: the page's list of the 20 newest recordings with 100,000 rows in the queue against the
# same list with 100 rows; the index on the creation time keeps it independent of the size.
if wanted store; then
cmake --build "$build" --target store_bench >/dev/null
medians "$build/bench/store_bench" "$tmp/store.json"

python3 - "$tmp/store.json" <<'PY'
import json, sys

median = json.load(open(sys.argv[1]))
ratio = (median["BM_ListRecent/100000/min_time:1.000"]["real_time"] /
         median["BM_ListRecent/100/min_time:1.000"]["real_time"])
print(f"bench list_recordings_100k: {ratio:.2f} (target <= 2) {'ok' if ratio <= 2 else 'MISS'}")
PY
fi

# A switch of the default output while recording: the hole it leaves in the system channel.
if wanted switch; then
"$root/bench/switch_bench.sh" "$build"
fi

# The program itself on a private desktop with a real PulseAudio: idle CPU with the window
# hidden (also against a bare sleeper at the program's wake-up rate), CPU while recording with
# the window hidden and open against the same parec captures feeding opusenc, the sound
# server's CPU for each, and memory growth between minute 1 and minute 10 of a recording with
# the window open (about 17 minutes in all).
if wanted app; then
app_build="${APP_BUILD_DIR:-$root/build-bench-app}"
if [ ! -f "$app_build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$app_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARIN_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$app_build" -j3 --target kelvarin-recorder >/dev/null
dbus-run-session -- /usr/bin/python3 "$root/bench/app_bench.py" "$app_build/app/kelvarin-recorder" \
  2>"$app_build/app_bench.log" | grep '^bench ' || { echo "app benchmarks failed, see $app_build/app_bench.log" >&2; exit 1; }
fi
