#!/usr/bin/env bash
# Installs what is needed, builds everything and starts the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build"
bin="$root/build/app/kelvarin-recorder"
if [ -x "$bin" ]; then
  exec "$bin" "$@"
fi
echo "Built everything in $root/build. The application shell is not built yet;"
echo "once it is, this command runs $bin."
