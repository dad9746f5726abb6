#pragma once
// Microphone capture at the device rate, the level ring for the meters, 100 ms
// chunks at 16 kHz for a running stream session, the whole recording at 16 kHz,
// and the mono 16-bit WAV files and cue tones.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/audio.h"

namespace audio {

inline constexpr std::uint32_t kTargetRate = 16000;
inline constexpr std::size_t kChunkSamples = 1600;   // 100 ms at 16 kHz
inline constexpr std::size_t kResampleChunk = 1024;  // input frames per resampler call
inline constexpr std::size_t kLevelRingSize = 12;

// 1600 signed 16-bit mono samples at 16 kHz.
using AudioChunk = std::vector<std::int16_t>;

// Hands one chunk to the stream session; false when the session is gone. Called on
// the audio thread, so it must not block.
using ChunkSender = std::function<bool(AudioChunk)>;

// Adapts any sender with `bool send(AudioChunk)` (e.g. base::Sender<AudioChunk>).
template <typename S>
ChunkSender chunk_sender(S sender) {
  return [s = std::move(sender)](AudioChunk chunk) { return s.send(std::move(chunk)); };
}

// RMS values of the latest input buffers, oldest first, at most 12.
class LevelRing {
 public:
  void push(float rms);
  std::optional<float> newest() const;
  std::vector<float> values() const;

 private:
  mutable std::mutex mutex_;
  std::deque<float> values_;
};
using LevelRingHandle = std::shared_ptr<LevelRing>;

// 32-bit float mono samples at the device rate; only grows.
class Recording {
 public:
  void append(std::span<const float> samples);
  std::vector<float> copy() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
};

struct NoDeviceNote {
  bool operator==(const NoDeviceNote&) const = default;
};
struct DeviceMissing {
  std::string wanted;
  std::string using_name;
  bool operator==(const DeviceMissing&) const = default;
};
struct DeviceBack {
  std::string name;
  bool operator==(const DeviceBack&) const = default;
};
// What the bar should say about the choice of device.
using DeviceNote = std::variant<NoDeviceNote, DeviceMissing, DeviceBack>;

// One running capture. Dropping it stops the stream (waiting out a running
// callback) before the shared records go.
struct Recorder {
  DeviceNote note;
  std::shared_ptr<Recording> recording;
  LevelRingHandle levels;
  std::uint32_t sample_rate = 0;
  std::unique_ptr<platform::InputStream> stream;  // last: destroyed first
};

// Whether a capture keeps its samples. A meter-only capture (the bar's probe, the
// microphone test) keeps none, so it never grows.
enum class Keep { Samples, LevelsOnly };

// Chooses the device (empty mic: the default input), builds and starts the stream.
// `remember` records whether the configured microphone was missing.
[[nodiscard]] base::Result<Recorder> capture_open(std::string_view mic, std::optional<ChunkSender> sender,
                                                  bool remember, Keep keep = Keep::Samples);
// Connects to the sound server and learns its sources ahead of the first
// dictation, so a Start opens only the stream. The microphone stays closed.
void capture_prepare();
// The bar's probe and the microphone test: no sender, no remembering, no samples.
[[nodiscard]] base::Result<Recorder> capture_open_meter(std::string_view mic);

// The job that undoes the dictation's mute (desktop::unmute_output).
using UnmuteJob = std::function<void()>;

// Empties the list of muted outputs and, when it held an entry, queues one unmute
// job on the job worker.
void release_mute(std::vector<std::string>& muted, const UnmuteJob& unmute);

// Takes the recorder out of the slot, stops it and returns the whole recording as
// 16 kHz mono samples (empty without a recorder or on a failed conversion); always
// ends with release_mute on the list.
std::vector<std::int16_t> recorder_take(std::optional<Recorder>& slot, std::vector<std::string>& muted,
                                        const UnmuteJob& unmute);

// True while the last capture opened with `remember` found the configured
// microphone missing.
std::atomic<bool>& mic_was_missing();

// Resampling to 16 kHz in fixed 1024-frame input chunks (libsoxr, one channel).
class Resampler {
 public:
  [[nodiscard]] static base::Result<Resampler> create(std::uint32_t input_rate);
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();
  // Exactly kResampleChunk input frames in; the output of that call.
  [[nodiscard]] base::Result<std::vector<float>> process(std::span<const float> chunk);
  // What the resampler still holds, once the input has ended.
  [[nodiscard]] base::Result<std::vector<float>> drain();

 private:
  struct Impl;
  explicit Resampler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The whole-recording resampler: 1024-frame chunks, the last one zero-padded.
[[nodiscard]] base::Result<std::vector<float>> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

// Clamp to -1..1, times 32767, truncated toward zero.
std::vector<std::int16_t> samples_to_i16(std::span<const float> samples);

// The live stream's state inside the input callback.
struct StreamFeed {
  std::vector<float> pending_input;
  std::vector<float> pending_output;
  std::optional<Resampler> resampler;  // none at 16000 Hz
};
[[nodiscard]] base::Result<StreamFeed> make_stream_feed(std::uint32_t device_rate);
std::vector<AudioChunk> capture_feed_stream(StreamFeed& feed, std::span<const float> mono);

// One buffer's interleaved samples to mono (each group of `channels` averaged);
// an unsupported sample type gives nothing.
std::vector<float> buffer_to_mono(const platform::InputBuffer& buffer, std::uint16_t channels);
// RMS of the mono samples (0 for none).
float rms_level(std::span<const float> mono);

// Device helpers, also for the bar's microphone menu.
bool input_device_has_channels(const platform::AudioDevice& device);
std::optional<std::string> device_name(const platform::AudioDevice& device);
// Names of the devices with input channels in the system's order; a device whose
// name cannot be read is left out; a failed listing gives none.
std::vector<std::string> input_device_names();
// The default input's name; empty when there is none or it has no readable name.
std::string default_input_name();
bool name_contains(std::string_view haystack, std::string_view needle);
std::string mic_display_name(std::string_view name);

// The onboarding microphone test.
std::atomic<bool>& mic_test_on();
std::atomic<std::uint32_t>& mic_test_generation();
std::atomic<std::uint32_t>& mic_level();
// Held by a test thread from its generation check to its store, and by a new
// test's raise and reset, so a replaced thread never writes over a newer test.
std::mutex& mic_test_mutex();
// Stores the level when the generation is still current; false when it is not.
bool publish_mic_level(std::uint32_t generation, std::uint32_t level);
inline constexpr std::uint32_t kMicLevelNone = 4294967295u;
// min(2.5 * sqrt(rms), 1) * 1000, truncated.
std::uint32_t meter_level_1000(float rms);
// Thread body: publishes the meter every 50 ms while the test is on and its
// generation is current, then releases the microphone.
void mic_level_thread(std::string mic, std::uint32_t generation, base::Clock& clock = base::system_clock());

using WavBytes = std::vector<std::uint8_t>;

// Mono 16-bit PCM WAV, 44-byte header.
WavBytes wav_encode(std::span<const std::int16_t> samples, std::uint32_t rate);
// Any 16-bit PCM WAV to 16 kHz mono.
[[nodiscard]] base::Result<std::vector<std::int16_t>> wav_decode_16k(std::span<const std::uint8_t> bytes);
[[nodiscard]] base::Result<std::vector<std::int16_t>> wav_decode_16k(std::string_view bytes);
// Interleaved little-endian 16-bit frames to mono floats (a partial frame is ignored).
std::vector<float> mix_to_mono(std::span<const std::uint8_t> frames, std::uint16_t channels);
// A two-note chime at 22050 Hz; start cue 660 then 880 Hz, stop cue 880 then 660.
WavBytes chime_wav(float first_hz, float second_hz);

}  // namespace audio
