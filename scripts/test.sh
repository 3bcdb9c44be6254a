#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test, in stages:
#   format    every C++ file follows .clang-format
#   main      the full suite but the fidelity tests, in parallel; the sanitizer trees build
#             beside it at the lowest priority (its tests mostly wait on their peers)
#   address   the unit, server and tmpfs tests again under ASan+UBSan
#   thread    the same under TSan
#   fidelity  the tests that time or decode real audio or processes against a bound (what a
#             listener hears, the crash matrix, the device-switch gap, the first seconds at a
#             high-latency output, outages, a flood of events), last and one at a time with
#             nothing else running; a skipped test runs twice more and then fails the stage; it
#             ends with one line of figures per test and "fidelity: N judged, 0 skipped"
# KELVARIN_TEST_STAGES picks stages (all by default; they run in the order above).
# KELVARIN_JOBS sets the build and ctest parallelism (default: the number of cores). Every build
# treats warnings as errors. Each stage prints its wall time and the tests it skipped, with the
# reason each gave (scripts/ctest_stage.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export KELVARIN_JOBS=${KELVARIN_JOBS:-$(nproc)}
jobs=$KELVARIN_JOBS
all="format main address thread fidelity"
stages=" ${KELVARIN_TEST_STAGES:-$all} "
for stage in $stages; do
  case " $all " in
    *" $stage "*) ;;
    *) echo "KELVARIN_TEST_STAGES: unknown stage '$stage' ($all)" >&2; exit 2 ;;
  esac
done
want() { [[ $stages == *" $1 "* ]]; }
began=$SECONDS
stage_tool="$root/scripts/ctest_stage.py"
stage_start() { echo "== $1"; stage_began=$SECONDS; }
stage_end() { echo "== $1: $((SECONDS - stage_began)) s"; }

bash "$root/scripts/install-deps.sh" tests

if want format; then
  stage_start format
  bash "$root/scripts/check-format.sh"
  stage_end format
fi

if want main || want fidelity; then
  stage_start build
  bash "$root/scripts/build.sh" "$root/build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DKELVARIN_BUILD_TESTS=ON
  stage_end build
fi

# The sanitizer trees build the libraries, the program's library (kelvarin_app) and only the
# tests run there (unit, server, tmpfs); the GTK shell stays out (app/CMakeLists.txt says why).
san_build() {
  bash "$root/scripts/build.sh" "$root/build-$1" -DKELVARIN_SANITIZE="$1" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DKELVARIN_BUILD_APP=ON -DKELVARIN_BUILD_BENCH=OFF -DKELVARIN_BUILD_TESTS=ON
}
sans=""
for san in address thread; do want "$san" && sans+=" $san"; done
san_pid=""
san_log="$root/build-sanitizers.log"
if want main && [[ -n $sans ]]; then
  # Beside the main stage, at the lowest priority: its tests get the CPU first.
  ( renice -n 19 -p "$BASHPID" >/dev/null
    san_began=$SECONDS
    for san in $sans; do san_build "$san" || exit 1; done
    echo "sanitizer trees built in $((SECONDS - san_began)) s" ) > "$san_log" 2>&1 &
  san_pid=$!
  # A failed stage ends the command: the builds beside it end with it.
  kill_tree() { local c; for c in $(pgrep -P "$1"); do kill_tree "$c"; done; kill "$1" 2>/dev/null; }
  trap '[[ -z $san_pid ]] || kill_tree "$san_pid"' EXIT
fi

if want main; then
  stage_start main
  "$stage_tool" --build "$root/build" --stage main -- -j"$jobs" --timeout 600 -LE '^fidelity$'
  stage_end main
fi

if [[ -n $san_pid ]]; then
  waited=$SECONDS
  if ! wait "$san_pid"; then san_pid=""; cat "$san_log"; echo "== sanitizer trees: build failed"; exit 1; fi
  san_pid=""
  echo "== $(tail -n 1 "$san_log") (waited $((SECONDS - waited)) s after the main stage)"
fi
for san in $sans; do
  stage_start "$san: unit, server and tmpfs tests under the sanitizer"
  # Built already beside the main stage, or here when that stage was not picked.
  want main || san_build "$san"
  built=$SECONDS
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "$stage_tool" --build "$root/build-$san" --stage "$san" -- -j"$jobs" -L '^(unit|server|tmpfs)$' --timeout 600
  echo "== $san: $((SECONDS - stage_began)) s (build $((built - stage_began)) s, tests $((SECONDS - built)) s)"
done

if want fidelity; then
  stage_start fidelity
  # Last, one at a time, nothing else running; a skip is run twice more, then fails.
  "$stage_tool" --build "$root/build" --stage fidelity --rerun-skips 2 \
    --figures "$root/build/fidelity-figures.txt" -- -j1 --timeout 600 -L '^fidelity$'
  stage_end fidelity
fi

echo "== all stages passed in $((SECONDS - began)) s"
