#!/usr/bin/env bash
# The house layout of .clang-format.
#   scripts/format.sh            checks every C++ file git tracks, except those
#                                still listed in scripts/format_pending.txt
#   scripts/format.sh --fix F... formats the given files and takes them off
#                                that list
set -euo pipefail
cd "$(dirname "$0")/.."
pending=scripts/format_pending.txt
if [ "${1:-}" = "--fix" ]; then
  shift
  clang-format -i "$@"
  for f in "$@"; do grep -vxF -- "$f" "$pending" > "$pending.new" || true; mv "$pending.new" "$pending"; done
  exit 0
fi
mapfile -t files < <(git ls-files '*.h' '*.cpp' '*.mm' | grep -vxF -f <(grep -v '^#' "$pending"))
clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files in the house layout"
