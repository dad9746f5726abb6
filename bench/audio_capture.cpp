// The input callback's cost for one 10 ms buffer from a 48 kHz stereo float
// device: mono mix, level, the live stream's resampling and chunking, and the
// append to the recording. Goal: under 50 microseconds per buffer.

#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/audio.h"
#include "base/channel.h"
#include "platform/sim/audio_sim.h"

namespace {

constexpr std::size_t kFrames = 480;  // 10 ms at 48 kHz

std::vector<float> stereo_buffer(std::size_t offset) {
  std::vector<float> b(kFrames * 2);
  for (std::size_t i = 0; i < kFrames; ++i) {
    float s = 0.3f * std::sin(2 * float(M_PI) * 440.0f * float(offset + i) / 48000.0f);
    b[2 * i] = s, b[2 * i + 1] = -s;
  }
  return b;
}

void run(benchmark::State& state, bool with_stream, audio::Keep keep) {
  auto sim = std::make_shared<platform::SimAudio>();
  sim->add_device({.id = "mic", .name = "Bench Mic", .format = {48000, 2, platform::SampleType::F32}});
  sim->set_default("mic");
  platform::set_audio_backend(sim);
  std::vector<std::vector<float>> buffers;
  for (std::size_t k = 0; k < 10; ++k) buffers.push_back(stereo_buffer(k * kFrames));

  auto [tx, rx] = base::channel<audio::AudioChunk>();
  auto open = [&] {
    std::optional<audio::ChunkSender> sender;
    if (with_stream) sender = audio::chunk_sender(tx);
    return audio::capture_open("", sender, false, keep);
  };
  auto recorder = open();
  if (!recorder) {
    state.SkipWithError(recorder.error().c_str());
    return;
  }
  std::size_t n = 0;
  for (auto _ : state) {
    sim->deliver_f32("mic", buffers[n % buffers.size()]);
    if (++n % 6000 == 0) {  // a fresh capture every minute of audio keeps memory flat
      state.PauseTiming();
      recorder->stream.reset();
      recorder = open();
      while (rx.try_recv()) {
      }
      state.ResumeTiming();
    }
  }
  platform::set_audio_backend(nullptr);
}

void BM_CallbackDictationWithStream(benchmark::State& s) { run(s, true, audio::Keep::Samples); }
void BM_CallbackDictationNoStream(benchmark::State& s) { run(s, false, audio::Keep::Samples); }
void BM_CallbackMeterOnly(benchmark::State& s) { run(s, false, audio::Keep::LevelsOnly); }
BENCHMARK(BM_CallbackDictationWithStream)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallbackDictationNoStream)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallbackMeterOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
