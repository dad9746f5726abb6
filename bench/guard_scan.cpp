// One check of the key-conflict guard: a pass over the process table, as it runs
// every 2 s. The first pass opens every command line; later passes read the kept
// files again. Goal: a small part of the 0.5 % of a core Orvel may use at rest
// (1 ms a pass is 0.05 %).

#include <benchmark/benchmark.h>

#include "hotkeys/hotkeys.h"

namespace {

void BM_guard_pass(benchmark::State& state) {
  benchmark::DoNotOptimize(hotkeys::running_dictation_app());
  for (auto _ : state) benchmark::DoNotOptimize(hotkeys::running_dictation_app());
}
BENCHMARK(BM_guard_pass)->Unit(benchmark::kMicrosecond);

}  // namespace
