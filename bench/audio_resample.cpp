// Turning a minute of 48 kHz stereo into 16 kHz mono, as the WAV reader does.
// Goal: at least 500 times faster than real time on one core. The counter
// "realtime" is seconds of audio per second of work.

#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/audio.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr int kSeconds = 60;

std::vector<std::uint8_t> stereo_minute() {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::size_t(kRate) * kSeconds * 4);
  for (std::size_t i = 0; i < std::size_t(kRate) * kSeconds; ++i) {
    auto left = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440.0 * i / kRate));
    auto right = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 660.0 * i / kRate));
    for (std::int16_t s : {left, right}) {
      bytes.push_back(static_cast<std::uint8_t>(s & 0xff));
      bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    }
  }
  return bytes;
}

void BM_StereoMinuteTo16kMono(benchmark::State& state) {
  auto bytes = stereo_minute();
  for (auto _ : state) {
    auto mono = audio::mix_to_mono(bytes, 2);
    auto out = audio::resample_to_16k(mono, kRate);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["realtime"] = benchmark::Counter(double(kSeconds) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StereoMinuteTo16kMono)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResampleOnlyMonoMinute(benchmark::State& state) {
  std::vector<float> mono(std::size_t(kRate) * kSeconds);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.4f * std::sin(2 * M_PI * 440.0 * i / kRate);
  for (auto _ : state) {
    auto out = audio::resample_to_16k(mono, kRate);
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["realtime"] = benchmark::Counter(double(kSeconds) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleOnlyMonoMinute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
