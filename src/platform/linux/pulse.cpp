#include "platform/linux/pulse.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/linux/pulse_loop.h"

namespace platform::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kServerWait = 5s;

// The top byte is widened before its shift, because 0x80 or more shifted by 24 would not fit a
// signed int. Bytes 44 AC 00 00 give 44100.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// One connection to the server on a threaded main loop; every method but the
// constructor and the destructor is called with the loop locked.
class Session : PulseLoop {
 public:
  // May return with the loop locked or not, depending on how far it got; locked_ records which, so
  // unlock is correct after any outcome.
  base::Result<void> connect() {
    if (!loop_) return base::fail("PulseAudio: no main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Orvel");
    if (!context_) return base::fail("PulseAudio: no context");
    pa_context_set_state_callback(context_, &Session::signal_cb, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return base::fail("PulseAudio: {}", pa_strerror(pa_context_errno(context_)));
    }
    // The loop's thread does not run before this call, so the context above is set up without the
    // lock. From here on, access to it needs the lock.
    if (pa_threaded_mainloop_start(loop_) < 0) return base::fail("PulseAudio: the main loop did not start");
    pa_threaded_mainloop_lock(loop_);
    locked_ = true;
    bool ready = wait_until([&] {
      // A failed or terminated context also ends the wait, so a refused connection is reported at
      // once instead of after the full bound.
      auto state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!ready || pa_context_get_state(context_) != PA_CONTEXT_READY) return base::fail("PulseAudio: no server");
    return {};
  }

  void unlock() {
    if (locked_) pa_threaded_mainloop_unlock(loop_);
    locked_ = false;
  }

  // Waits (loop locked) until the condition holds, at most the bound.
  template <typename F>
  bool wait_until(F condition, std::chrono::milliseconds bound = kServerWait) {
    // The condition is tested before the deadline, so a state already reached succeeds even with a
    // zero or negative bound. The lock is released during the sleep so that the loop's thread can
    // run and change what the condition reads.
    auto deadline = Clock::now() + bound;
    while (!condition()) {
      if (Clock::now() >= deadline) return false;
      // Woken by every callback below; the timer keeps the bound when none comes.
      pa_threaded_mainloop_unlock(loop_);
      std::this_thread::sleep_for(2ms);
      pa_threaded_mainloop_lock(loop_);
    }
    return true;
  }

  // Runs an operation to its end; false when it did not finish in time.
  bool finish(pa_operation* op) {
    // The library returns a null operation when it could not issue the request.
    if (!op) return false;
    bool done = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // Cancelling guarantees that the operation's callback will not run later. The callbacks here
    // write through pointers to locals of the calling function, which are gone once it returns.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }

  static void signal_cb(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<Session*>(self)->loop_, 0); }

 private:
  bool locked_ = false;
};

// Unlocks the loop before the session goes away, whatever path returns.
struct Locked {
  Session& session;
  ~Locked() { session.unlock(); }
};

// Empty both when the request fails or times out and when the server names no default sink.
std::optional<std::string> default_sink(Session& s) {
  std::optional<std::string> name;
  auto op = pa_context_get_server_info(
      s.context(),
      [](pa_context*, const pa_server_info* info, void* out) {
        if (info && info->default_sink_name) *static_cast<std::optional<std::string>*>(out) = info->default_sink_name;
      },
      &name);
  if (!s.finish(op)) return std::nullopt;
  return name;
}

std::optional<bool> sink_muted(Session& s, const std::string& sink) {
  std::optional<bool> muted;
  auto op = pa_context_get_sink_info_by_name(
      s.context(), sink.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* out) {
        // The callback runs once with the sink's data and once more as an end marker, where eol is
        // nonzero and info carries nothing. An unknown sink therefore leaves the result empty.
        if (!eol && info) *static_cast<std::optional<bool>*>(out) = info->mute != 0;
      },
      &muted);
  if (!s.finish(op)) return std::nullopt;
  return muted;
}

bool set_sink_mute(Session& s, const std::string& sink, bool mute) {
  bool ok = false;
  auto op = pa_context_set_sink_mute_by_name(
      s.context(), sink.c_str(), mute ? 1 : 0,
      [](pa_context*, int success, void* out) { *static_cast<bool*>(out) = success != 0; }, &ok);
  // Finishing means only that the server answered; ok carries whether it accepted the change.
  return s.finish(op) && ok;
}

// Both the format tag and the width must match: tag 1 with 16 bits gives S16LE, while tag 3 with
// 64 bits gives none and play refuses the data.
std::optional<pa_sample_format_t> sample_format(const WavData& wav) {
  if (wav.format == 1 && wav.bits == 8) return PA_SAMPLE_U8;
  if (wav.format == 1 && wav.bits == 16) return PA_SAMPLE_S16LE;
  if (wav.format == 1 && wav.bits == 24) return PA_SAMPLE_S24LE;
  if (wav.format == 1 && wav.bits == 32) return PA_SAMPLE_S32LE;
  if (wav.format == 3 && wav.bits == 32) return PA_SAMPLE_FLOAT32LE;
  return std::nullopt;
}

base::Result<void> play(const WavData& wav) {
  auto format = sample_format(wav);
  if (!format) return base::fail("unsupported WAV format {} with {} bits", wav.format, wav.bits);
  pa_sample_spec spec{*format, wav.rate, static_cast<std::uint8_t>(wav.channels)};
  if (!pa_sample_spec_valid(&spec)) return base::fail("invalid WAV sample format");
  Session s;
  auto connected = s.connect();
  Locked guard{s};
  TRY(connected);
  pa_stream* stream = pa_stream_new(s.context(), "Orvel cue", &spec, nullptr);
  if (!stream) return base::fail("PulseAudio: no stream");
  pa_stream_set_state_callback(
      stream, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      s.loop());
  auto close_stream = [&] {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  };
  if (pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0 ||
      !s.wait_until([&] {
        auto state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      }) ||
      pa_stream_get_state(stream) != PA_STREAM_READY) {
    close_stream();
    return base::fail("PulseAudio: the stream did not open");
  }
  double seconds = static_cast<double>(wav.samples.size()) / static_cast<double>(pa_bytes_per_second(&spec));
  auto bound = std::chrono::milliseconds(static_cast<long>(seconds * 1000)) + kServerWait;
  auto deadline = Clock::now() + bound;
  std::size_t offset = 0;
  while (offset < wav.samples.size()) {
    std::size_t room = 0;
    bool has_room = s.wait_until(
        [&] {
          room = pa_stream_writable_size(stream);
          return room > 0 || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!has_room || room == 0 || room == static_cast<std::size_t>(-1)) break;
    std::size_t n = std::min(room, wav.samples.size() - offset);
    if (pa_stream_write(stream, wav.samples.data() + offset, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
    offset += n;
  }
  s.finish(pa_stream_drain(stream, nullptr, nullptr));
  close_stream();
  if (offset < wav.samples.size()) return base::fail("PulseAudio: the sound was cut short");
  return {};
}

}  // namespace

// Walks the chunks after the 12-byte header, skipping unknown ones, and stops at the first data
// chunk. The samples are a view into the input, so the caller must keep those bytes alive while
// using the result.
base::Result<WavData> parse_wav(std::span<const std::uint8_t> wav) {
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0) {
    return base::fail("not a WAV file");
  }
  WavData out;
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    const std::uint8_t* chunk = wav.data() + at;
    std::size_t size = le32(chunk + 4);
    std::size_t body = at + 8;
    // A chunk may claim more than the input holds: a size of 1000 with 600 bytes left gives 600,
    // which keeps the reads and the subspan in range.
    std::size_t available = std::min(size, wav.size() - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && available >= 16) {
      out.format = le16(chunk + 8);
      out.channels = le16(chunk + 10);
      out.rate = le32(chunk + 12);
      out.bits = le16(chunk + 22);
      // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format.
      if (out.format == 0xFFFE && available >= 26) out.format = le16(chunk + 32);
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return base::fail("no format chunk before the data");
      out.samples = wav.subspan(body, available);
      return out;
    }
    // Chunks are padded to even length, and the padding is not counted in the size: a 5-byte body
    // moves on by 8 + 5 + 1 = 14.
    at = body + size + (size & 1);
  }
  return base::fail("no data chunk");
}

// True only when this call did the muting, so a sink that was already muted gives false and is not
// recorded.
bool PulseVolume::mute_if_audible() {
  std::lock_guard lock(mutex_);
  Session s;
  auto connected = s.connect();
  Locked guard{s};
  if (!connected) return false;
  auto sink = default_sink(s);
  if (!sink) return false;
  auto muted = sink_muted(s, *sink);
  if (!muted || *muted) return false;
  if (!set_sink_mute(s, *sink, true)) return false;
  muted_sink_ = *sink;
  return true;
}

void PulseVolume::unmute() {
  std::lock_guard lock(mutex_);
  Session s;
  auto connected = s.connect();
  Locked guard{s};
  if (!connected) return;
  // With no recorded sink, the current default is unmuted instead. The record is dropped only
  // after connecting, so a failed connection keeps it for a later call.
  auto sink = muted_sink_ ? muted_sink_ : default_sink(s);
  muted_sink_.reset();
  if (sink) set_sink_mute(s, *sink, false);
}

std::optional<std::string> PulseVolume::audible_output() {
  std::lock_guard lock(mutex_);
  Session s;
  auto connected = s.connect();
  Locked guard{s};
  if (!connected) return std::nullopt;
  auto sink = default_sink(s);
  if (!sink) return std::nullopt;
  auto muted = sink_muted(s, *sink);
  if (!muted || *muted) return std::nullopt;
  return sink;
}

bool PulseVolume::unmute_if_muted(const std::string& output) {
  std::lock_guard lock(mutex_);
  Session s;
  auto connected = s.connect();
  Locked guard{s};
  if (!connected) return false;
  auto muted = sink_muted(s, output);
  return muted && *muted && set_sink_mute(s, output, false);
}

// Blocks the caller until the sound has drained or a wait runs out.
void PulseSound::play_wav(std::span<const std::uint8_t> wav) {
  auto parsed = parse_wav(wav);
  if (!parsed) return;
  if (auto played = play(*parsed); !played) base::log_line(fmt::format("sound: {}", played.error()));
}

}  // namespace platform::linux_desktop
