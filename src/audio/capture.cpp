/*
 * Opens a microphone and turns its buffers into mono floats, loudness levels, a kept recording
 * and, when a sender is given, a stream of sample chunks. capture_open picks the device, reads its
 * format and builds one CaptureShared for the stream's callback, while the returned Recorder
 * shares its recording and level ring. recorder_take ends a capture: it stops the stream, copies
 * and resamples the samples, then releases the mute. The mic test polls a meter-only capture, and
 * a generation number decides whether its thread may still publish.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/audio.h"
#include "base/log.h"
#include "base/unicode.h"
#include "runtime/jobs.h"

namespace audio {
namespace {

struct ChosenDevice {
  std::optional<platform::AudioDevice> device;
  DeviceNote note;
};

struct NamedDevice {
  platform::AudioDevice device;
  std::string name;
};

std::vector<NamedDevice> listed_inputs(platform::AudioBackend& backend) {
  std::vector<NamedDevice> out;
  auto devices = backend.devices();
  if (!devices) return out;
  for (auto& d : *devices) {
    if (!backend.has_input_channels(d)) continue;
    out.push_back({d, backend.device_name(d).value_or("")});
  }
  return out;
}

// Matches by lower-cased substring, so "yeti" finds "Yeti Orb (USB)", and the first match in
// listing order wins. Without a match the default input is used and the note names both. The
// missing flag is read here, so capture_open must store its new value afterwards.
ChosenDevice choose_device(platform::AudioBackend& backend, std::string_view mic) {
  auto inputs = listed_inputs(backend);
  auto fallback = backend.default_input();
  std::string fallback_name = fallback ? backend.device_name(*fallback).value_or("") : "";
  if (mic.empty()) return {fallback, NoDeviceNote{}};
  std::string wanted = base::to_lower(mic);
  for (auto& in : inputs) {
    if (!name_contains(base::to_lower(in.name), wanted)) continue;
    if (mic_was_missing().load()) return {in.device, DeviceBack{mic_display_name(mic)}};
    return {in.device, NoDeviceNote{}};
  }
  return {fallback, DeviceMissing{mic_display_name(mic), mic_display_name(fallback_name)}};
}

// Converts one interleaved sample to float; the type is checked before streaming.
template <typename T>
float to_float(T s);
template <>
float to_float(float s) { return s; }
template <>
float to_float(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }
template <>
float to_float(std::uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; }

// Averages each group of samples; channels must not be zero, which buffer_to_mono ensures. The
// group count rounds up: 5 samples in 2 channels give (5 + 1) / 2 = 3 groups, and the last covers
// index 4 alone but is still divided by 2.
template <typename T>
std::vector<float> mono_of(std::span<const std::byte> bytes, std::uint16_t channels) {
  std::size_t count = bytes.size() / sizeof(T);
  std::size_t groups = (count + channels - 1) / channels;
  std::vector<float> mono(groups);
  const float divisor = static_cast<float>(channels);
  for (std::size_t g = 0; g < groups; ++g) {
    std::size_t begin = g * channels;
    std::size_t end = std::min(begin + channels, count);
    float sum = 0;
    for (std::size_t i = begin; i < end; ++i) {
      T s;
      std::memcpy(&s, bytes.data() + i * sizeof(T), sizeof(T));
      sum += to_float(s);
    }
    mono[g] = sum / divisor;
  }
  return mono;
}

// Keep this list in step with the switch in buffer_to_mono: a type accepted here but not handled
// there would yield empty buffers and record nothing.
bool convertible(platform::SampleType type) {
  using platform::SampleType;
  return type == SampleType::F32 || type == SampleType::I16 || type == SampleType::U16;
}

// The input callback's own state; it lives inside the stream's callback and goes
// only once the stream has stopped.
struct CaptureShared {
  std::uint16_t channels;
  LevelRingHandle levels;
  std::shared_ptr<Recording> recording;  // none for a meter-only capture
  std::optional<StreamFeed> feed;
  std::optional<ChunkSender> sender;

  void on_buffer(const platform::InputBuffer& buffer) {
    auto mono = buffer_to_mono(buffer, channels);
    levels->push(rms_level(mono));
    if (feed && sender) {
      // A chunk the session no longer takes is dropped; the next is still tried.
      for (auto& chunk : capture_feed_stream(*feed, mono)) (*sender)(std::move(chunk));
    }
    if (recording) recording->append(mono);
  }
};

}  // namespace

// Appends at the back and trims the front, so newest() reads the back and values() runs oldest
// first.
void LevelRing::push(float rms) {
  std::lock_guard lock(mutex_);
  values_.push_back(rms);
  while (values_.size() > kLevelRingSize) values_.pop_front();
}

std::optional<float> LevelRing::newest() const {
  std::lock_guard lock(mutex_);
  if (values_.empty()) return std::nullopt;
  return values_.back();
}

std::vector<float> LevelRing::values() const {
  std::lock_guard lock(mutex_);
  return {values_.begin(), values_.end()};
}

void Recording::append(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

std::vector<float> Recording::copy() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

std::size_t Recording::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

// Set when a remembered capture did not find its wanted mic. The next match then yields
// DeviceBack, and storing false after it keeps that note from repeating.
std::atomic<bool>& mic_was_missing() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::vector<float> buffer_to_mono(const platform::InputBuffer& buffer, std::uint16_t channels) {
  using platform::SampleType;
  if (channels == 0) return {};
  switch (buffer.type) {
    case SampleType::F32: return mono_of<float>(buffer.bytes, channels);
    case SampleType::I16: return mono_of<std::int16_t>(buffer.bytes, channels);
    case SampleType::U16: return mono_of<std::uint16_t>(buffer.bytes, channels);
    default: return {};
  }
}

float rms_level(std::span<const float> mono) {
  float sum = 0;
  for (float s : mono) sum += s * s;
  float n = mono.empty() ? 1.0f : static_cast<float>(mono.size());
  return std::sqrt(sum / n);
}

base::Result<Recorder> capture_open(std::string_view mic, std::optional<ChunkSender> sender, bool remember,
                                    Keep keep) {
  auto& backend = platform::audio_backend();
  auto chosen = choose_device(backend, mic);
  // Stored before the device check, so a missing mic is remembered even if there is no default to
  // fall back on and the open fails.
  if (remember) mic_was_missing().store(std::holds_alternative<DeviceMissing>(chosen.note));
  if (!chosen.device) return base::fail("No mic found");

  auto format = TRY(backend.input_format(*chosen.device));
  // Clamped to the 32-bit range first, since converting an out-of-range double to an integer is
  // undefined.
  auto rate = static_cast<std::uint32_t>(std::clamp(format.rate, 0.0, 4294967295.0));

  auto shared = std::make_shared<CaptureShared>();
  shared->channels = format.channels;
  shared->levels = std::make_shared<LevelRing>();
  if (keep == Keep::Samples) shared->recording = std::make_shared<Recording>();
  if (sender) {
    // Feed and sender are set together, as on_buffer streams only when both exist. A rate the
    // resampler refuses fails the open here, before the stream starts.
    shared->feed = TRY(make_stream_feed(rate));
    shared->sender = std::move(sender);
  }
  if (!convertible(format.type)) {
    return base::fail("unsupported mic format {}", platform::sample_type_name(format.type));
  }

  Recorder recorder;
  recorder.note = std::move(chosen.note);
  recorder.recording = shared->recording;
  recorder.levels = shared->levels;
  recorder.sample_rate = rate;
  // Opened last: the callback may run as soon as the stream starts and reads the fields of shared
  // without a lock, so they must be set by now.
  recorder.stream = TRY(backend.open_input(
      *chosen.device, format, [shared](const platform::InputBuffer& b) { shared->on_buffer(b); },
      [](const std::string& error) { base::log_line(fmt::format("mic stream error: {}", error)); }));
  return recorder;
}

// Runs the device lookup and drops the result. choose_device lists the inputs and asks for the
// default before it looks at mic, so an empty name still makes both queries.
void capture_prepare() {
  auto& backend = platform::audio_backend();
  (void)choose_device(backend, "");
}

base::Result<Recorder> capture_open_meter(std::string_view mic) {
  return capture_open(mic, std::nullopt, false, Keep::LevelsOnly);
}

// Notes whether anything was muted before clearing the list, so a second call finds it empty and
// submits no further unmute job.
void release_mute(std::vector<std::string>& muted, const UnmuteJob& unmute) {
  bool held = !muted.empty();
  muted.clear();
  if (held && unmute) runtime::submit_job(unmute);
}

std::vector<std::int16_t> recorder_take(std::optional<Recorder>& slot, std::vector<std::string>& muted,
                                        const UnmuteJob& unmute) {
  std::vector<std::int16_t> out;
  if (slot) {
    Recorder recorder = std::move(*slot);
    slot.reset();
    recorder.stream.reset();  // stop first: no callback appends after the copy
    auto samples = recorder.recording ? recorder.recording->copy() : std::vector<float>{};
    auto resampled = resample_to_16k(samples, recorder.sample_rate);
    if (resampled) {
      out = samples_to_i16(*resampled);
    } else {
      base::log_line(fmt::format("resample failed: {}", resampled.error()));
    }
  }
  release_mute(muted, unmute);
  return out;
}

std::atomic<bool>& mic_test_on() {
  static std::atomic<bool> on{false};
  return on;
}

std::atomic<std::uint32_t>& mic_test_generation() {
  static std::atomic<std::uint32_t> generation{0};
  return generation;
}

std::atomic<std::uint32_t>& mic_level() {
  static std::atomic<std::uint32_t> level{0};
  return level;
}

std::mutex& mic_test_mutex() {
  static std::mutex m;
  return m;
}

// Checks and stores under one lock, so a thread from an earlier test cannot overwrite the level of
// a newer one, provided the generation is changed under the same mutex.
bool publish_mic_level(std::uint32_t generation, std::uint32_t level) {
  std::lock_guard lock(mic_test_mutex());
  if (mic_test_generation().load() != generation) return false;
  mic_level().store(level);
  return true;
}

// The square root lifts quiet sounds: an RMS of 0.04 gives 2.5 * 0.2 = 0.5, about 500 of 1000.
// Negative input counts as 0.
std::uint32_t meter_level_1000(float rms) {
  // In 32-bit float, as the levels are: an RMS of 0.16 reaches full scale.
  float v = std::min(2.5f * std::sqrt(std::max(rms, 0.0f)), 1.0f);
  return static_cast<std::uint32_t>(v * 1000.0f);
}

// Runs until the test is switched off or a newer generation takes over. It publishes 0 while the
// ring is still empty and kMicLevelNone when the mic would not open.
void mic_level_thread(std::string mic, std::uint32_t generation, base::Clock& clock) {
  try {
    auto recorder = capture_open_meter(mic);
    if (!recorder) {
      (void)publish_mic_level(generation, kMicLevelNone);
      return;
    }
    while (mic_test_on().load()) {
      auto v = recorder->levels->newest();
      if (!publish_mic_level(generation, v ? meter_level_1000(*v) : 0)) break;
      clock.sleep_for(std::chrono::milliseconds(50));
    }
  } catch (const std::exception& e) {
    base::log_line(fmt::format("mic level thread failed: {}", e.what()));
  }
}

}  // namespace audio
