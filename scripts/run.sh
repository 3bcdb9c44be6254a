#!/usr/bin/env bash
# Installs what is needed, builds the program (only it and the libraries it links, no tests or
# benchmarks) and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
TARGET=kelvarin-recorder bash "$root/scripts/build.sh" "$root/build"
exec "$root/build/app/kelvarin-recorder" "$@"
