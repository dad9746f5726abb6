// Input a local file or the relay can choose: a config.json with 300,000 snippets,
// a relay answer of 300,000 keys, one unbroken token of 100,000 characters. Each
// costs time linear in its size: goals 1 s, 1 s and 100 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "data_folder.h"
#include "base/json.h"
#include "cloud/http.h"
#include "config/config.h"
#include "text/text.h"
#include "tidy/tidy.h"

namespace {

constexpr int kKeys = 300'000;

void BM_load_config_300k_snippets(benchmark::State& state) {
  const auto folder = bench_support::scratch_data_dir(state);
  if (!folder) return;
  const std::string tmpl = folder->string();

  // Written as text: building the record through the settings type is not what is measured.
  std::string text = "{\n  \"snippets\": {";
  for (int i = 0; i < kKeys; ++i) {
    text += fmt::format("{}\n    \"cue {:06}\": \"snippet text number {}\"", i ? "," : "", i, i);
  }
  text += "\n  }\n}";
  std::ofstream(std::filesystem::path(tmpl) / "config.json", std::ios::binary) << text;

  for (auto _ : state) {
    config::Config c = config::load_config();
    if (c.snippets.size() != kKeys) state.SkipWithError("the snippets did not load");
    benchmark::DoNotOptimize(c);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_load_config_300k_snippets)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_relay_answer_300k_keys(benchmark::State& state) {
  cloud::HttpReply reply{200, "{"};
  // Short keys so the answer stays under the reply size limit, as a relay's would.
  for (int i = 0; i < kKeys; ++i) reply.body += fmt::format("{}\"{:x}\":0", i ? "," : "", i);
  reply.body += ",\"text\":\"the answer\"}";
  for (auto _ : state) {
    auto json = cloud::relay_read_reply(reply);
    if (!json) {
      state.SkipWithError(json.error().c_str());
      break;
    }
    const base::Json* text = base::json_member(*json, "text");
    if (!text || !text->is_string()) state.SkipWithError("no text in the answer");
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(reply.body.size());
  if (reply.body.size() > cloud::kMaxReplyBytes) state.SkipWithError("the answer is over the size limit");
}
BENCHMARK(BM_relay_answer_300k_keys)->Unit(benchmark::kMillisecond)->Iterations(1);

// Arg 0: letters; arg 1: opening brackets with no closing one (a tag that never ends).
std::string one_token(int kind) {
  std::string token;
  for (int i = 0; i < 100'000; ++i) token += kind == 1 ? '[' : static_cast<char>('a' + i % 26);
  return token;
}

void BM_tidy_one_token_100k(benchmark::State& state) {
  auto settings = config::default_config();
  settings.cleanup = "none";
  const auto token = one_token(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = tidy::tidy_text(token, "gimp", "", settings, std::nullopt);
    if (!result) state.SkipWithError("nothing came out");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_tidy_one_token_100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// The check the Light and Full levels run on the relay's answer before using it.
void BM_drift_guard_one_token_100k(benchmark::State& state) {
  const auto said = one_token(0);
  for (auto _ : state) {
    bool drifted = text::answer_drifted(said, said);
    if (drifted) state.SkipWithError("the said text drifted from itself");
    benchmark::DoNotOptimize(drifted);
  }
}
BENCHMARK(BM_drift_guard_one_token_100k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
