#!/usr/bin/env bash
# Runs each fuzz target for a bounded time from its seed corpus and reports
# the executions it ran. Usage: fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: fuzz.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-60}
for target in KernelFuzz WorkingTextFuzz DetectFuzz; do
  corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus"
  cp -n "$root/tests/fuzz/corpus/$target/"* "$corpus/" 2>/dev/null || true
  log="$build/fuzz-$target.log"
  if ! "$build/tests/fuzz/$target" -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 -artifact_prefix="$build/fuzz-" \
      "$corpus" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$target: FAILED (see $log)"
    exit 1
  fi
  echo "$target: $(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}') runs in ${seconds}s, no failure"
done
