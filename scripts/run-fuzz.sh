#!/usr/bin/env bash
# Runs every fuzz target of a `make fuzz` build for the given number of seconds, each on a
# working copy of its seed corpus (the seeds in the repository stay as they are), and prints the
# executions of each. A target that finds a crash fails the run; the input that crashed it is
# kept in the build folder.
set -uo pipefail

build=$1
seconds=$2
here=$(cd "$(dirname "$0")/.." && pwd)
status=0
found=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] && [ -f "$target" ] || continue
  found=1
  name=$(basename "$target")
  name=${name#fuzz_}
  work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus" "$work/crashes"
  log="$work/run.log"
  if "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/crashes/" \
      "$work/corpus" "$here/fuzz/corpus/$name" >"$log" 2>&1; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    echo "$name: ${execs:-?} executions in $seconds s, no crash"
  else
    echo "$name: FAILED (log: $log)"
    tail -n 40 "$log"
    status=1
  fi
done
if [ "$found" = 0 ]; then
  echo "run-fuzz: no fuzz targets in $build/fuzz" >&2
  exit 1
fi
exit $status
