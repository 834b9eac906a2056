#!/usr/bin/env bash
# The house layout of .clang-format.
#   scripts/format.sh            checks every C++ file git tracks
#   scripts/format.sh --fix F... formats the given files
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--fix" ]; then
  shift
  clang-format -i "$@"
  exit 0
fi
mapfile -t files < <(git ls-files '*.h' '*.cpp' '*.mm')
clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files in the house layout"
