#!/usr/bin/env bash
# Checks that every C++ file git knows is formatted as the tree's .clang-format says; names the
# files that differ and how to fix them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t differ < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' |
  xargs -0 -r -n 16 -P "${KELVARIN_JOBS:-$(nproc)}" sh -c \
    'for f; do clang-format --style=file "$f" | cmp -s - "$f" || echo "$f"; done' sh | sort)
if [ ${#differ[@]} -gt 0 ]; then
  echo "format: ${#differ[@]} file(s) differ from .clang-format:" >&2
  printf '  %s\n' "${differ[@]}" >&2
  echo "fix them with: clang-format -i ${differ[*]}" >&2
  exit 1
fi
echo "format: every C++ file follows .clang-format"
