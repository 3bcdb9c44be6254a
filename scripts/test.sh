#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the full suite (unit tests and
# the tests against real peers), then the unit tests, the tests against the local test server and
# the tmpfs test of the libraries and of the program's own library again under ASan+UBSan and
# under TSan. Every build treats warnings as errors.
#
# KELVARIN_TEST_STAGES picks the stages, in this order: main (the full suite), address, thread
# (the sanitizer passes); all three by default. KELVARIN_JOBS sets the build and ctest
# parallelism (default: the number of cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export KELVARIN_JOBS=${KELVARIN_JOBS:-$(nproc)}
jobs=$KELVARIN_JOBS
stages=" ${KELVARIN_TEST_STAGES:-main address thread} "
for stage in $stages; do
  case $stage in
    main | address | thread) ;;
    *) echo "KELVARIN_TEST_STAGES: unknown stage '$stage' (main, address, thread)" >&2; exit 2 ;;
  esac
done

bash "$root/scripts/install-deps.sh"

if [[ $stages == *" main "* ]]; then
  echo "== build"
  bash "$root/scripts/build.sh" "$root/build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  echo "== tests"
  (cd "$root/build" && ctest --output-on-failure -j"$jobs" --timeout 600)
fi

# The sanitizer trees build the libraries, the program's library (kelvarin_app) and only the
# tests run there (unit, server, tmpfs); the GTK shell stays out (app/CMakeLists.txt says why).
# Each pass prints its wall time.
for san in address thread; do
  [[ $stages == *" $san "* ]] || continue
  echo "== unit, server and tmpfs tests under sanitizer: $san"
  started=$SECONDS
  bash "$root/scripts/build.sh" "$root/build-$san" -DKELVARIN_SANITIZE=$san -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DKELVARIN_BUILD_APP=ON -DKELVARIN_BUILD_BENCH=OFF
  built=$SECONDS
  (cd "$root/build-$san" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --output-on-failure -j"$jobs" -L '^(unit|server|tmpfs)$' --timeout 600)
  echo "== sanitizer $san: $((SECONDS - started)) s (build $((built - started)) s, tests $((SECONDS - built)) s)"
done

echo "== all suites passed"
