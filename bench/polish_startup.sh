#!/usr/bin/env bash
# What the hidden polish window adds to the start: bench_startup (start until the
# tray icon exists) on a build without the window and one with it, taking turns so
# both meet the same machine load. The difference of the medians should be a few
# milliseconds at most. Run it on a session bus (tests/support/with-services).
# Usage: bench/polish_startup.sh BEFORE_BUILD AFTER_BUILD [ROUNDS] [REPEATS]
set -uo pipefail
before="$(cd "${1:?build without the polish window}" && pwd)"
after="$(cd "${2:?build with it}" && pwd)"
rounds="${3:-3}"
repeats="${4:-2}"
bench="$after/bench/bench_startup"
[ -x "$bench" ] || { echo "polish_startup: $bench not built"; exit 1; }
for round in $(seq "$rounds"); do
  for side in before after; do
    dir="$before"; [ "$side" = after ] && dir="$after"
    echo "== round $round, $side: $dir"
    ORVEL_BINARY_DIR="$dir" "$bench" --benchmark_repetitions="$repeats" --benchmark_report_aggregates_only=true \
      2>&1 | grep -E "_(mean|median|stddev)|ERROR|SKIP" || true
  done
done
