#!/usr/bin/env bash
# Runs the fuzz targets of a `make fuzz` build side by side, one per CPU it is given, each for the
# given number of seconds on a working copy of its seed corpus (the seeds in the repository stay
# as they are), and prints the executions, coverage and findings of each.
#
#   scripts/run-fuzz.sh [-j CPUS | --cpus LIST] [--nice N] BUILD SECONDS [TARGET...]
#
#   -j CPUS      run that many targets at once (default: every CPU of this machine)
#   --cpus LIST  pin the targets to these CPUs, one each ("0-5" or "2,3,7"): as many at once
#   --nice N     run the targets at that niceness
#   TARGET       the targets to run (the name after fuzz_); every target of BUILD by default
#
# A finding is a crash, a failed check, a sanitizer report (undefined behaviour stops the target
# too), a leak, a hang (an input running over 10 s) or running out of memory (2 GiB): its input
# is kept in BUILD/fuzz-work/TARGET/findings/, to be replayed with the target and kept in
# fuzz/corpus/TARGET once mended. The run fails when any target found something.
set -uo pipefail

jobs=$(nproc)
cpus=()
niceness=0
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs=$2; shift 2 ;;
    --cpus)
      IFS=, read -ra parts <<<"$2"
      for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then
          for ((c = ${part%-*}; c <= ${part#*-}; ++c)); do cpus+=("$c"); done
        else
          cpus+=("$part")
        fi
      done
      jobs=${#cpus[@]}
      shift 2 ;;
    --nice) niceness=$2; shift 2 ;;
    -*) echo "run-fuzz: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  echo "usage: run-fuzz.sh [-j CPUS | --cpus LIST] [--nice N] BUILD SECONDS [TARGET...]" >&2
  exit 2
fi
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)

targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do targets+=("$build/fuzz/fuzz_$name"); done
else
  for target in "$build"/fuzz/fuzz_*; do
    [ -x "$target" ] && [ -f "$target" ] && targets+=("$target")
  done
fi
if [ ${#targets[@]} = 0 ]; then
  echo "run-fuzz: no fuzz targets in $build/fuzz" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  [ -x "$target" ] || { echo "run-fuzz: no target $target" >&2; exit 1; }
done

# Undefined behaviour is a finding, not a line in a log; leaks are looked for at the end of
# every input.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=suppressions=$here/fuzz/lsan.supp:print_suppressions=0

run_one() {
  local target=$1 cpu=$2
  local name work
  name=$(basename "$target")
  name=${name#fuzz_}
  work="$build/fuzz-work/$name"
  rm -rf "$work/findings"
  mkdir -p "$work/corpus" "$work/findings"
  local command=(nice -n "$niceness" "$target" -max_total_time="$seconds" -timeout=10
                 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/findings/"
                 "$work/corpus" "$here/fuzz/corpus/$name")
  if [ -n "$cpu" ]; then command=(taskset -c "$cpu" "${command[@]}"); fi
  "${command[@]}" >"$work/run.log" 2>&1
  echo $? >"$work/status"
}

# A pool of `jobs` runs; with --cpus each run holds one CPU of the list until it ends.
declare -A cpu_of=()
free=("${cpus[@]}")
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
    if [ ${#cpus[@]} -gt 0 ]; then
      for pid in "${!cpu_of[@]}"; do
        if ! kill -0 "$pid" 2>/dev/null; then free+=("${cpu_of[$pid]}"); unset "cpu_of[$pid]"; fi
      done
    fi
  fi
  cpu=""
  if [ ${#cpus[@]} -gt 0 ]; then cpu=${free[0]}; free=("${free[@]:1}"); fi
  run_one "$target" "$cpu" &
  [ -n "$cpu" ] && cpu_of[$!]=$cpu
  running=$((running + 1))
done
wait

status=0
printf '%-16s %14s %9s %8s %8s %8s  %s\n' target executions "exec/s" coverage features corpus findings
for target in "${targets[@]}"; do
  name=$(basename "$target")
  name=${name#fuzz_}
  work="$build/fuzz-work/$name"
  log="$work/run.log"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$')
  # The last status line libFuzzer printed: "#N ... cov: C ft: F corp: K/..."
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*$')
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*$')
  corpus=$(grep -o 'corp: [0-9]*' <<<"$last" | grep -o '[0-9]*$')
  found=$(find "$work/findings" -type f | wc -l)
  reports=$(grep -cE '^(==[0-9]+==ERROR|SUMMARY: |.*runtime error: |.*check failed: )' "$log")
  result="none"
  if [ "$(cat "$work/status")" != 0 ] || [ "$found" != 0 ] || [ "$reports" != 0 ]; then
    result="$found input(s), $reports report line(s): see $log"
    status=1
  fi
  printf '%-16s %14s %9s %8s %8s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" \
    "${ft:-?}" "${corpus:-?}" "$result"
done
for target in "${targets[@]}"; do
  name=$(basename "$target")
  name=${name#fuzz_}
  log="$build/fuzz-work/$name/run.log"
  if grep -qE '^(==[0-9]+==ERROR|SUMMARY: |.*runtime error: |.*check failed: )' "$log"; then
    echo "--- $name"
    grep -m 5 -E '^(==[0-9]+==ERROR|SUMMARY: |.*runtime error: |.*check failed: )' "$log"
  fi
done
exit $status
