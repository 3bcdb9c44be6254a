#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test, in stages:
#   format    every C++ file follows .clang-format
#   main      the full suite but the fidelity tests, in parallel
#   fidelity  the tests that time or decode real audio or processes against a bound (what a
#             listener hears, the crash matrix, the device-switch gap, the first seconds at a
#             high-latency output, outages, a flood of events), one at a time with nothing else
#             of the suite running; a skipped test runs twice more and then fails the stage; it
#             ends with one line of figures per test and "fidelity: N judged, 0 skipped"
#   address   the unit, server and tmpfs tests again under ASan+UBSan
#   thread    the same under TSan
# KELVARIN_TEST_STAGES picks stages (all by default; they run in the order above).
# KELVARIN_JOBS sets the build and ctest parallelism (default: the number of cores). Every build
# treats warnings as errors. Each stage prints its wall time and the tests it skipped, with the
# reason each gave (scripts/ctest_stage.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export KELVARIN_JOBS=${KELVARIN_JOBS:-$(nproc)}
jobs=$KELVARIN_JOBS
all="format main fidelity address thread"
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

if want main; then
  stage_start main
  "$stage_tool" --build "$root/build" --stage main -- -j"$jobs" --timeout 600 -LE '^fidelity$'
  stage_end main
fi

if want fidelity; then
  stage_start fidelity
  # One at a time, nothing else of the suite running; a skip is run twice more, then fails.
  "$stage_tool" --build "$root/build" --stage fidelity --rerun-skips 2 \
    --figures "$root/build/fidelity-figures.txt" -- -j1 --timeout 600 -L '^fidelity$'
  stage_end fidelity
fi

# The sanitizer trees build the libraries, the program's library (kelvarin_app) and only the
# tests run there (unit, server, tmpfs); the GTK shell stays out (app/CMakeLists.txt says why).
for san in address thread; do
  want "$san" || continue
  stage_start "$san: unit, server and tmpfs tests under the sanitizer"
  bash "$root/scripts/build.sh" "$root/build-$san" -DKELVARIN_SANITIZE=$san -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DKELVARIN_BUILD_APP=ON -DKELVARIN_BUILD_BENCH=OFF -DKELVARIN_BUILD_TESTS=ON
  built=$SECONDS
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "$stage_tool" --build "$root/build-$san" --stage "$san" -- -j"$jobs" -L '^(unit|server|tmpfs)$' --timeout 600
  echo "== $san: $((SECONDS - stage_began)) s (build $((built - stage_began)) s, tests $((SECONDS - built)) s)"
done

echo "== all stages passed in $((SECONDS - began)) s"
