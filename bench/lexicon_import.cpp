// dict_import of a file at the size limit (1 MiB) on top of a vocabulary of
// 1,000 words. It runs on the main thread, so the hub and the bar wait for it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>

#include "data_folder.h"
#include "config/config.h"
#include "lexicon/lexicon.h"

namespace {

// Line N of the file: a new word, or a new replacement rule with the range's 1.
std::string import_line(int n, bool rules) {
  return rules ? fmt::format("said {:06} -> Written {:06}\n", n, n) : fmt::format("Imported{:06}\n", n);
}

void BM_dict_import_at_the_limit(benchmark::State& state) {
  const auto folder = bench_support::scratch_data_dir(state);
  if (!folder) return;
  const std::string tmpl = folder->string();

  config::Config start;
  for (int i = 0; i < 1000; ++i) start.words.push_back(fmt::format("Vocabulary{:04}", i));
  // New entries, one per line, up to the limit; the last line is cut to fit.
  std::string text;
  for (int i = 0; text.size() < lexicon::kMaxImportBytes; ++i) text += import_line(i, state.range(0) == 1);
  text.resize(lexicon::kMaxImportBytes);

  for (auto _ : state) {
    state.PauseTiming();
    if (!config::save_config(start)) state.SkipWithError("save failed");
    state.ResumeTiming();
    auto answer = lexicon::dict_import(text);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
  std::filesystem::remove_all(tmpl);
}
// 0: a file of words, 1: a file of replacement rules.
BENCHMARK(BM_dict_import_at_the_limit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
