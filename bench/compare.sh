#!/usr/bin/env bash
# Before and after side by side in one run: every benchmark of the dictation
# road, the stream session, the start-up, the first sample and the footprint,
# on two build folders (e.g. main before a change and the branch after it),
# taking turns so both meet the same machine load. Run it on a session bus
# (tests/support/with-services). Output: one block per benchmark and build.
# Usage: bench/compare.sh BEFORE_BUILD AFTER_BUILD [REPEATS]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
before="$(cd "${1:?before build}" && pwd)"
after="$(cd "${2:?after build}" && pwd)"
repeats="${3:-3}"
flags=(--benchmark_repetitions="$repeats" --benchmark_report_aggregates_only=true)

for bench in dictation_road stream_session startup history_store bar_tick guard_scan; do
  for side in before after; do
    dir="$before"; [ "$side" = after ] && dir="$after"
    echo "== $bench ($side: $dir)"
    ORVEL_BINARY_DIR="$dir" "$dir/bench/bench_$bench" "${flags[@]}" 2>&1 | grep -E "_(mean|median|stddev)|ERROR|SKIP" || true
  done
done
for side in before after; do
  dir="$before"; [ "$side" = after ] && dir="$after"
  echo "== first_sample ($side)"
  "$here/first_sample.sh" "$dir" "${flags[@]}" 2>&1 | grep -E "_(mean|median|stddev)|ERROR|SKIP|first_sample:" || true
done
for side in before after; do
  dir="$before"; [ "$side" = after ] && dir="$after"
  echo "== footprint, normal start ($side)"
  "$here/footprint.sh" "$dir"
  echo "== footprint, hub shown: every page loaded ($side)"
  "$here/footprint.sh" "$dir" --show
done
