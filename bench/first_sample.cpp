// Key-down to the first recorded sample: from the capture's opening (the Start
// action's microphone step) to the first buffer the sound server delivers, on
// the private PulseAudio server that bench/first_sample.sh starts with a
// virtual source. The sound server is reached once before the rounds, as the
// program does at start-up. Goal: under 50 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "audio/audio.h"
#include "platform/audio.h"

namespace {

using Clock = std::chrono::steady_clock;

bool have_server(benchmark::State& state) {
  if (std::getenv("PULSE_SERVER")) return true;
  state.SkipWithError("no private sound server (run bench/first_sample.sh)");
  return false;
}

// One round: open the capture, time it to the first delivered buffer, close the
// microphone again as between dictations. False when the round failed.
bool timed_round(benchmark::State& state) {
  auto t0 = Clock::now();
  auto recorder = audio::capture_open("", std::nullopt, true);
  if (!recorder) {
    state.SkipWithError(recorder.error().c_str());
    return false;
  }
  while (!recorder->levels->newest() && Clock::now() - t0 < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto elapsed = Clock::now() - t0;
  if (!recorder->levels->newest()) {
    state.SkipWithError("no sample within 5 s");
    return false;
  }
  state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  recorder->stream.reset();
  return true;
}

void BM_OpenToFirstSample(benchmark::State& state) {
  if (!have_server(state)) return;
  platform::set_audio_backend(platform::make_pulse_audio());
  {
    // The connection the program holds from start-up on.
    auto warm = audio::capture_open_meter("");
    if (!warm) {
      state.SkipWithError(warm.error().c_str());
      return;
    }
  }
  for (auto _ : state) {
    if (!timed_round(state)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  platform::set_audio_backend(nullptr);
}
BENCHMARK(BM_OpenToFirstSample)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The same with nothing prepared: a fresh connection to the sound server and a
// fresh listing of its sources, as the first dictation paid before start-up
// prepared them.
void BM_ColdOpenToFirstSample(benchmark::State& state) {
  if (!have_server(state)) return;
  for (auto _ : state) {
    platform::set_audio_backend(platform::make_pulse_audio());
    bool ok = timed_round(state);
    platform::set_audio_backend(nullptr);
    if (!ok) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
BENCHMARK(BM_ColdOpenToFirstSample)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
