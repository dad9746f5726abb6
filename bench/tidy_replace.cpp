#include <benchmark/benchmark.h>
#include "text/text.h"
#include <fmt/format.h>
static void BM(benchmark::State& state) {
  base::Json rules = base::Json::object();
  for (int i = 0; i < 500; ++i) rules[fmt::format("phrase{} word", i)] = fmt::format("Written {}", i);
  rules["word7"] = "W7";
  std::string t;
  for (int i = 0; i < 300; ++i) t += fmt::format("word{} ", i % 50);
  for (auto _ : state) benchmark::DoNotOptimize(text::apply_replacements(t, rules));
}
BENCHMARK(BM)->Unit(benchmark::kMicrosecond);
