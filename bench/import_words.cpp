// Joining an older installation's words into the current ones during an import:
// 60,000 older and 60,000 current words (half the current ones differ from an
// older word only in letter case). The goal is well under one second.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/json.h"
#include "main/import.h"

namespace {

void BM_join_60k_and_60k_words(benchmark::State& state) {
  base::Json older = base::Json::object();
  base::Json current = base::Json::object();
  older["words"] = base::Json::array();
  current["words"] = base::Json::array();
  for (int i = 0; i < 60000; ++i) {
    older["words"].push_back(fmt::format("Older{:05}", i));
    current["words"].push_back(i % 2 ? fmt::format("OLDER{:05}", i) : fmt::format("Current{:05}", i));
  }
  for (auto _ : state) {
    base::Json merged = current;
    orvel::merge_settings(merged, older);
    if (merged["words"].size() != 90000) state.SkipWithError("wrong join");
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_join_60k_and_60k_words)->Unit(benchmark::kMillisecond);

}  // namespace
