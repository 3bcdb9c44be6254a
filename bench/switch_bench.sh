#!/usr/bin/env bash
# The longest hole in the system channel around a switch of the default output, measured on
# the decoded recording of a real private PulseAudio (the capture layer's switch test):
#   bench device_switch_gap: SECONDS (target <= 0.1) ok|MISS
# Usage: switch_bench.sh BUILD_DIR (built with the capture layer's tests)
set -euo pipefail
build="$1"
cmake --build "$build" --target capture_linux_switch_tests >/dev/null
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
KELVARIN_SWITCH_GAP_OUT="$out" "$build/capture-linux/capture_linux_switch_tests" \
  --gtest_filter='*DefaultOutputSwitch*' >"$build/switch_bench.log" 2>&1 || true
if [ ! -s "$out" ]; then
  echo "device switch benchmark failed, see $build/switch_bench.log" >&2
  exit 1
fi
python3 - "$out" <<'PY'
import sys
gap = float(open(sys.argv[1]).read())
print(f"bench device_switch_gap: {gap:.3f} (target <= 0.1) {'ok' if gap <= 0.1 else 'MISS'}")
PY
