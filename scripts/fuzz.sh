#!/usr/bin/env bash
# Runs each fuzz target of a 'make fuzz' build for a bounded time, starting
# from its checked-in seed corpus, and prints one summary line per target.
# What a target finds is kept in BUILD/findings; the inputs it learnt in
# BUILD/corpus (the checked-in seeds are never written).
# Usage: fuzz.sh BUILD SECONDS TARGET...
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
seconds="$2"
shift 2
mkdir -p "$build/findings" "$build/logs"
passed=0
failed=0
for target in "$@"; do
  work="$build/corpus/$target"
  mkdir -p "$work"
  log="$build/logs/$target.log"
  # -close_fd_mask=1: the readers' console lines would only slow the run.
  "$build/bin/fuzz_$target" "$work" "$root/tests/fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
    -artifact_prefix="$build/findings/$target-" -print_final_stats=1 >"$log" 2>&1
  code=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  features=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(find "$work" -type f | wc -l)
  if [ "$code" -eq 0 ]; then
    passed=$((passed + 1))
    echo "fuzz $target: ok, ${runs:-0} runs in ${seconds}s, coverage ${cov:-?} edges, ${features:-?} features, corpus $corpus"
  else
    failed=$((failed + 1))
    echo "fuzz $target: FAILED (exit $code); the input is in $build/findings, the log in $log:"
    grep -E 'ERROR|check failed|SUMMARY|deadly|uncaught|Test unit written' "$log" | head -20
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
