#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the full suite (unit tests and
# the tests against real peers), then the unit tests, the tests against the local test server and
# the tmpfs test of the libraries below the program again under ASan+UBSan and under TSan. Every
# build treats warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$root/scripts/install-deps.sh"

echo "== build"
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
echo "== tests"
(cd "$root/build" && ctest --output-on-failure -j"$jobs" --timeout 600)

# The sanitizer trees build the libraries below the program and only the tests run there (unit,
# server, tmpfs). Each pass prints its wall time.
for san in address thread; do
  echo "== unit, server and tmpfs tests under sanitizer: $san"
  started=$SECONDS
  bash "$root/scripts/build.sh" "$root/build-$san" -DKELVARIN_SANITIZE=$san -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DKELVARIN_BUILD_APP=OFF -DKELVARIN_BUILD_BENCH=OFF
  (cd "$root/build-$san" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --output-on-failure -j"$jobs" -L '^(unit|server|tmpfs)$' --timeout 600)
  echo "== sanitizer $san: $((SECONDS - started)) s"
done

echo "== all suites passed"
