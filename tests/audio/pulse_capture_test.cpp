// Records through the PulseAudio backend from a sound server that
// tests/extra/audio_capture.sh starts with a virtual source; skipped without it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

#include "audio/audio.h"
#include "base/file.h"
#include "base/process.h"

namespace {

using namespace std::chrono_literals;

// An empty variable counts as unset, so callers have a single null test for both cases. The
// returned pointer belongs to the environment: it must not be freed, and a later setenv of the
// same name may invalidate it.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

class PulseCapture : public testing::Test {
 protected:
  void SetUp() override {
    speech_ = env("ORVEL_PULSE_SPEECH");
    sink_ = env("ORVEL_PULSE_SINK");
    // Skipping returns from SetUp before a backend is installed. gtest then leaves out the test
    // body but still runs TearDown, so resetting the backend there has to work with none set.
    if (!speech_ || !sink_) GTEST_SKIP() << "no test sound server (tests/extra/audio_capture.sh starts one)";
    platform::set_audio_backend(platform::make_pulse_audio());
  }
  void TearDown() override { platform::set_audio_backend(nullptr); }

  const char* speech_ = nullptr;
  const char* sink_ = nullptr;
};

// This is a sum of squares, not a mean, so silence before or after the speech adds nothing and
// recordings of different lengths can be compared directly. Summing in double avoids the overflow
// an int total would soon reach.
double energy(const std::vector<std::int16_t>& s) {
  double sum = 0;
  for (std::int16_t v : s) sum += double(v) * v;
  return sum;
}

TEST_F(PulseCapture, RecordsSpeechPlayedIntoTheVirtualSource) {
  auto wav = base::read_file(speech_);
  ASSERT_TRUE(wav.has_value()) << wav.error();
  auto speech = audio::wav_decode_16k(*wav);
  ASSERT_TRUE(speech.has_value()) << speech.error();
  double speech_seconds = double(speech->size()) / 16000;
  ASSERT_GT(speech_seconds, 1.0);

  auto names = audio::input_device_names();
  EXPECT_FALSE(audio::default_input_name().empty());

  auto [tx, rx] = base::channel<audio::AudioChunk>();
  // Capture must be open before paplay starts, or the first part of the speech would be lost.
  auto recorder = audio::capture_open("", audio::chunk_sender(tx), true);
  ASSERT_TRUE(recorder.has_value()) << recorder.error();
  EXPECT_GT(recorder->sample_rate, 0u);
  auto started = std::chrono::steady_clock::now();

  // The call returns once paplay has exited, so the elapsed time below spans the whole playback.
  auto played = base::run_program({"paplay", "--latency-msec=20", "--device", sink_, speech_}, {.timeout = 60s});
  ASSERT_TRUE(played.has_value()) << played.error();
  ASSERT_EQ(played->exit_code, 0);
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::optional<audio::Recorder> slot(std::move(*recorder));
  std::vector<std::string> muted;
  // The length is worked out at 16000 samples per second whatever recorder->sample_rate says,
  // because the samples taken here are already converted.
  auto samples = audio::recorder_take(slot, muted, {});
  double recorded_seconds = double(samples.size()) / 16000;

  // Everything played was recorded: at least the speech's length, at most the
  // time the capture was open, and the same energy as the speech itself (the
  // monitor passes it at unity gain; the rest is silence).
  EXPECT_GE(recorded_seconds, speech_seconds * 0.97);
  // The clock starts after the capture opens and is read before the recording is taken, so the
  // slack covers audio from both margins.
  EXPECT_LE(recorded_seconds, elapsed * 1.03 + 0.1);
  double recorded_energy = energy(samples), speech_energy = energy(*speech);
  EXPECT_NEAR(recorded_energy / speech_energy, 1.0, 0.1);
  // This is the RMS level in 16-bit units over the whole recording. With no samples the division
  // gives NaN, which fails the comparison too.
  EXPECT_GT(std::sqrt(recorded_energy / samples.size()), 300.0);

  std::size_t chunk_samples = 0;
  while (auto chunk = rx.try_recv()) chunk_samples += chunk->size();
  // The streamed chunks and the final recording carry the same audio, but the tail that never
  // filled a chunk is missing from the stream. With chunks of 1600 samples the tolerance is 4224,
  // about a quarter of a second.
  EXPECT_NEAR(double(chunk_samples), double(samples.size()), 2 * audio::kChunkSamples + 1024);
}

TEST_F(PulseCapture, ListsMicrophonesAndPicksOneByName) {
  auto names = audio::input_device_names();
  auto it = std::find(names.begin(), names.end(), "Orvel Test Mic");
  ASSERT_NE(it, names.end()) << "the script loads a null source with this description";
  // The wanted name is lower case and only part of "Orvel Test Mic", so this needs a case-blind
  // substring match.
  auto recorder = audio::capture_open_meter("test mic");
  ASSERT_TRUE(recorder.has_value()) << recorder.error();
  EXPECT_EQ(recorder->note, audio::DeviceNote(audio::NoDeviceNote{}));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Levels arrive asynchronously, so this polls for up to five seconds. The expectation after the
  // loop tells arrival from timeout.
  while (!recorder->levels->newest() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(recorder->levels->newest().has_value());  // buffers arrive
  EXPECT_EQ(recorder->recording, nullptr);
}

// This test loads a sink of its own, so removing it cannot disturb the source used by the other
// tests.
TEST_F(PulseCapture, UnloadedSourceReportsAnErrorAndStopsGrowing) {
  auto loaded = base::run_program({"pactl", "load-module", "module-null-sink", "sink_name=orvel_gone",
                                   "sink_properties=device.description=Orvel_Gone"},
                                  {.capture_stdout = true, .timeout = 10s});
  ASSERT_TRUE(loaded.has_value() && loaded->exit_code == 0);
  // pactl prints the new module's index followed by a line break. The bare index is what
  // unload-module needs, so the output is cut at the first CR or LF.
  std::string module = loaded->out.substr(0, loaded->out.find_first_of("\r\n"));
  platform::AudioDevice gone{"orvel_gone.monitor"};
  auto format = platform::audio_backend().input_format(gone);
  ASSERT_TRUE(format.has_value()) << format.error();
  // The counter and the promise are captured by reference and declared before the stream. Locals
  // are destroyed in reverse order, so they outlive it on an early return as well. A second error
  // report would make set_value throw.
  std::atomic<int> buffers{0};
  std::promise<std::string> error;
  auto stream = platform::audio_backend().open_input(
      gone, *format, [&](const platform::InputBuffer&) { ++buffers; },
      [&](const std::string& e) { error.set_value(e); });
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto unloaded = base::run_program({"pactl", "unload-module", module}, {.timeout = 10s});
  ASSERT_TRUE(unloaded.has_value() && unloaded->exit_code == 0);
  auto f = error.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), platform::kDeviceGone);
  // The count is read only after the error has arrived. Any buffer delivered in the next 100 ms
  // would change it and fail the test.
  int after = buffers.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(buffers.load(), after);
  (*stream)->stop();
}

// A server whose only source is an output's monitor (the script's second
// server): the monitor is its default source, yet no dictation records it.
TEST(PulseOnlyMonitor, AMonitorIsNeverTheInput) {
  const char* monitor = env("ORVEL_PULSE_ONLY_MONITOR");
  if (!monitor) GTEST_SKIP() << "no monitor-only sound server (tests/extra/audio_capture.sh starts one)";
  platform::set_audio_backend(platform::make_pulse_audio());
  auto& backend = platform::audio_backend();
  // The server does report the monitor; the backend refuses it.
  auto format = backend.input_format(platform::AudioDevice{monitor});
  ASSERT_TRUE(format.has_value()) << format.error();
  EXPECT_EQ(backend.default_input(), std::nullopt);
  EXPECT_TRUE(audio::input_device_names().empty());
  EXPECT_EQ(audio::default_input_name(), "");
  // The default and a configured name that matches only the monitor's description.
  for (std::string_view mic : {"", "Monitor of Orvel_Out", "orvel_out"}) {
    auto recorder = audio::capture_open(mic, std::nullopt, true);
    ASSERT_FALSE(recorder.has_value()) << "mic '" << mic << "' opened";
    EXPECT_EQ(recorder.error(), "No mic found") << mic;
  }
  platform::set_audio_backend(nullptr);
}

}  // namespace
