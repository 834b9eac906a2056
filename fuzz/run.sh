#!/usr/bin/env bash
# Runs every built fuzz target for SECONDS seconds: first over its seed
# corpus (fuzz/corpus/<name>) and what earlier runs found (kept under the
# build folder, never in the source tree), then on new inputs. Stops at the
# first target that finds a failure; the input is saved as
# <build>/fuzz/artifacts/<name>-crash-*. Extra arguments go to libFuzzer.
#   fuzz/run.sh BUILD_DIR SECONDS [libFuzzer options...]
set -euo pipefail
build=$1 seconds=$2
shift 2
source_dir="$(cd "$(dirname "$0")" && pwd)"
for seeds in "$source_dir"/corpus/*/; do
  name=$(basename "$seeds")
  target="$build/fuzz/fuzz_$name"
  [[ -x $target ]] || { echo "fuzz: $name not built" >&2; exit 1; }
  found="$build/fuzz/found/$name"
  mkdir -p "$found" "$build/fuzz/artifacts"
  echo "fuzz: $name for ${seconds} s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/artifacts/$name-" "$@" "$found" "$seeds" \
    > "$build/fuzz/$name.log" 2>&1 || { tail -n 40 "$build/fuzz/$name.log"; exit 1; }
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec)' "$build/fuzz/$name.log" | tr '\n' ' '
  echo
done
