// load_config of a large record: 1,000 words, 200 replacement rules, 200 snippets.
// The bar re-reads the settings every second; the goal is well under 2 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>

#include "data_folder.h"
#include "config/config.h"

namespace {

void BM_load_config(benchmark::State& state) {
  const auto folder = bench_support::scratch_data_dir(state);
  if (!folder) return;
  const std::string tmpl = folder->string();

  config::Config big;
  for (int i = 0; i < 1000; ++i) big.words.push_back(fmt::format("Vocabulary{:04}", i));
  for (int i = 0; i < 200; ++i) {
    big.replacements[fmt::format("said form {}", i)] = fmt::format("Written Form {}", i);
    big.snippets[fmt::format("cue {}", i)] = fmt::format("A longer snippet text number {} with a few words.", i);
  }
  big.account_token = "vk-bench";  // lives in the memory store, read through the cache
  if (!config::save_config(big)) {
    state.SkipWithError("save failed");
    return;
  }

  for (auto _ : state) {
    config::Config c = config::load_config();
    benchmark::DoNotOptimize(c);
    if (c.words.size() != 1000) state.SkipWithError("the record did not load");
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_load_config)->Unit(benchmark::kMicrosecond);

}  // namespace
