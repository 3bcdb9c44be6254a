#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test, in stages:
#   format    every C++ file follows .clang-format
#   main      the full suite but the fidelity tests, in parallel
#   fidelity  the tests that need the machine to themselves (what a listener hears, the crash
#             matrix, the device-switch gap), one at a time with nothing else of the suite
#             running; ends with "fidelity: N judged, M skipped" and fails when none was judged
#   address   the unit, server and tmpfs tests again under ASan+UBSan
#   thread    the same under TSan
# KELVARIN_TEST_STAGES picks stages (all by default; they run in the order above).
# KELVARIN_JOBS sets the build and ctest parallelism (default: the number of cores). Every build
# treats warnings as errors. Each stage prints its wall time.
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
  (cd "$root/build" && ctest --output-on-failure -j"$jobs" --timeout 600 -LE '^fidelity$')
  stage_end main
fi

if want fidelity; then
  stage_start fidelity
  log="$root/build/fidelity.log"
  status=0
  (cd "$root/build" && ctest --output-on-failure -j1 --timeout 600 -L '^fidelity$') 2>&1 | tee "$log" ||
    status=$?
  # CTest's line per test ends in "Passed", "***Skipped" or a failure.
  judged=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' "$log" || true)
  skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped ' "$log" || true)
  failed=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$log" | grep -cvE ' Passed |\*\*\*Skipped ' || true)
  echo "fidelity: $((judged + failed)) judged, $skipped skipped"
  stage_end fidelity
  [ "$status" -eq 0 ] || exit "$status"
  if [ $((judged + failed)) -eq 0 ]; then
    echo "fidelity: nothing was judged" >&2
    exit 1
  fi
fi

# The sanitizer trees build the libraries, the program's library (kelvarin_app) and only the
# tests run there (unit, server, tmpfs); the GTK shell stays out (app/CMakeLists.txt says why).
for san in address thread; do
  want "$san" || continue
  stage_start "$san: unit, server and tmpfs tests under the sanitizer"
  bash "$root/scripts/build.sh" "$root/build-$san" -DKELVARIN_SANITIZE=$san -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DKELVARIN_BUILD_APP=ON -DKELVARIN_BUILD_BENCH=OFF -DKELVARIN_BUILD_TESTS=ON
  built=$SECONDS
  (cd "$root/build-$san" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --output-on-failure -j"$jobs" -L '^(unit|server|tmpfs)$' --timeout 600)
  echo "== $san: $((SECONDS - stage_began)) s (build $((built - stage_began)) s, tests $((SECONDS - built)) s)"
done

echo "== all stages passed in $((SECONDS - began)) s"
