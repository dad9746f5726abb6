// tidy_text at level None with many replacement rules: the rules compile once
// and are reused while the settings stay the same.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.h"
#include "tidy/tidy.h"

namespace {

config::Config settings_with_rules(int count) {
  auto config = config::default_config();
  config.cleanup = "none";
  for (int i = 0; i < count; ++i) config.replacements[fmt::format("term{} phrase", i)] = fmt::format("Term {}", i);
  // A few that occur in the transcript.
  config.replacements["gonna"] = "going to";
  config.replacements["orvel"] = "Orvel";
  return config;
}

std::string transcript_of(int words) {
  static constexpr const char* kWords[] = {"so", "I'm", "gonna", "write", "the", "orvel", "report", "today",
                                          "and", "send", "it", "to", "term12", "phrase", "before", "lunch"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    out += kWords[i % std::size(kWords)];
    out += ' ';
  }
  return out;
}

void BM_TidyNone500Rules(benchmark::State& state) {
  const auto config = settings_with_rules(500);
  const auto transcript = transcript_of(300);
  for (auto _ : state) {
    auto result = tidy::tidy_text(transcript, "gimp", "", config, std::nullopt);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_TidyNone500Rules)->Unit(benchmark::kMicrosecond);

}  // namespace
