// One whole streaming session against the fake relay answering at once, timed
// from key-up (the recording handed over) to the final result. Goal: < 10 ms.
//
// The loop wakes for the key-up, sends ForceEndpoint at once and carries the
// final turn out as soon as it is decoded. "after_endpoint_ms" is the part from
// the relay receiving ForceEndpoint to the result in hand.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "account/session.h"
#include "config/config.h"
#include "stream/stream.h"
#include "support/fake_relay.h"

namespace {

using Clock = std::chrono::steady_clock;
using support::Record;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_KeyUpToFinalResult(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("orvel-bench-stream-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
  ::setenv("VESK_CRED_MEMORY", "1", 1);
  account::testing::reset_account_session(credentials::CredentialStore::memory());
  // One relay for every repetition: the process keeps the socket address the first one named.
  static support::FakeRelay relay;
  static support::ScopedRelayEnv env(relay);
  config::Config settings = config::default_config();
  settings.account_token = "bench-key";
  stream::Recording recording(5 * stream::kChunkSamples, 3);
  double after_endpoint = 0;

  for (auto _ : state) {
    state.PauseTiming();
    relay.clear_records();
    stream::StreamSession s = stream::stream_start(settings);
    for (int i = 0; i < 5; ++i) s.audio.send(stream::AudioChunk(stream::kChunkSamples, 3));
    relay.wait_for([](const std::vector<Record>& rs) {
      return std::count_if(rs.begin(), rs.end(), [](const Record& r) { return r.kind == Record::Kind::WsBinary; }) >= 5;
    });
    state.ResumeTiming();
    s.control.send(recording);
    auto r = s.result.recv();
    auto done = Clock::now();
    state.PauseTiming();
    if (!r || !r->result) {
      std::string why = r ? r->result.error() : std::string("no result");
      state.SkipWithError(("session failed: " + why).c_str());
      break;
    }
    for (const auto& rec : relay.records())
      if (rec.kind == Record::Kind::WsText && rec.data.find("ForceEndpoint") != std::string::npos)
        after_endpoint += ms(done - rec.at);
    state.ResumeTiming();
  }
  state.counters["after_endpoint_ms"] = benchmark::Counter(after_endpoint, benchmark::Counter::kAvgIterations);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_KeyUpToFinalResult)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
