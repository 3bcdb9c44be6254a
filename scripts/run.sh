#!/usr/bin/env bash
# Installs what the program needs (no test frameworks, no browser, nothing from npm), builds the
# program alone and starts it. Works offline once its Debian packages are installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" program
TARGET=kelvarin-recorder bash "$root/scripts/build.sh" "$root/build" \
  -DKELVARIN_BUILD_TESTS=OFF -DKELVARIN_BUILD_BENCH=OFF
exec "$root/build/app/kelvarin-recorder" "$@"
