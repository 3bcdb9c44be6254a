#!/usr/bin/env bash
# Configures and builds one build tree. Usage: [TARGET=name] build.sh [DIR] [extra cmake args...]
# With TARGET set only that target and what it needs are built; KELVARIN_JOBS sets the
# parallelism (default: the number of cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j"${KELVARIN_JOBS:-$(nproc)}" ${TARGET:+--target "$TARGET"}
