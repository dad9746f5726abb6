// PulseAudio backend (also PipeWire's Pulse service): one threaded main loop and
// context per process, connected on first use and again after the server went away.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/audio.h"
#include "platform/linux/pulse_loop.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
// The default limit of Connection::wait, which bounds connecting, opening a stream and each
// question to the server.
constexpr auto kServerWait = 5s;

// Copies of what the server reports, because libpulse's own structure is valid only during the
// callback.
struct SourceInfo {
  std::string name;
  std::string description;
  bool monitor = false;
  pa_sample_spec spec{};
};

// Both byte orders count as I16 because open_input asks for the machine's own order and the server
// converts. A 24-bit source, for example, is reported as F32.
SampleType reported_type(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleType::I16;
    // Every other format arrives as float: the server converts on its side.
    default: return SampleType::F32;
  }
}

// The main loop and the context. Every method but the constructor runs with the
// loop locked.
class Connection : PulseLoop {
 public:
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Takes the loop's lock itself, so the caller must not hold it. The lock is taken before the
  // loop's thread starts, which keeps state changes from slipping by before connect_locked waits
  // for them.
  base::Result<void> start() {
    if (!loop_) return base::fail("PulseAudio: cannot create the main loop");
    pa_threaded_mainloop_lock(loop_);
    auto result = connect_locked();
    pa_threaded_mainloop_unlock(loop_);
    return result;
  }

  bool ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

  // Waits for done() with the loop locked; false past the time limit.
  template <typename Done>
  bool wait(Done done, std::chrono::milliseconds limit = kServerWait) {
    // Must not be called on the loop's own thread, where libpulse forbids waiting. The lock is
    // released while it sleeps, so other threads may run in between and state read earlier can be
    // out of date afterwards.
    if (done()) return true;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval tv;
    // libpulse's wait has no time limit of its own, so a timer on the same loop ends it.
    // Milliseconds become microseconds: the default 5000 gives 5,000,000.
    pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(limit.count()) * 1000);
    bool expired = false;
    struct Wake {
      pa_threaded_mainloop* loop;
      bool* expired;
    } wake{loop_, &expired};
    pa_time_event* timer = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
          auto* w = static_cast<Wake*>(u);
          *w->expired = true;
          pa_threaded_mainloop_signal(w->loop, 0);
        },
        &wake);
    while (!done() && !expired) pa_threaded_mainloop_wait(loop_);
    // The timer points at variables on this stack, so it is freed before they go, still under the
    // lock.
    api->time_free(timer);
    // Asks once more instead of looking at expired, so an answer that arrives together with the
    // timer still counts.
    return done();
  }

  std::string error_text() const {
    return fmt::format("PulseAudio: {}", pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN));
  }

  // Counts the server's reports of sources (and the default source) changing,
  // so the answers about them can be kept between dictations.
  std::uint64_t changes() const { return changes_.load(); }

 private:
  base::Result<void> connect_locked() {
    if (pa_threaded_mainloop_start(loop_) < 0) return base::fail("PulseAudio: cannot start the main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Orvel");
    if (!context_) return base::fail("PulseAudio: cannot create a context");
    // The callback only wakes the waiter; the condition given to wait reads the state itself.
    pa_context_set_state_callback(
        context_, [](pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); },
        loop_);
    // With NOAUTOSPAWN a missing server is an error here and is not started by the library.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return base::fail(error_text());
    // Ends on success and on failure alike, so a refused connection does not use up the whole time
    // limit.
    bool settled = wait([&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || ready(); });
    if (!settled) return base::fail("PulseAudio: the sound server did not answer");
    if (!ready()) return base::fail(error_text());
    // Set before subscribing, so that no report arrives without a callback to count it.
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* u) {
          static_cast<Connection*>(u)->changes_.fetch_add(1);
        },
        this);
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    // The reply is not awaited; releasing the handle does not stop the operation.
    if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) pa_operation_unref(op);
    return {};
  }

  std::atomic<std::uint64_t> changes_{0};
};

// Locks the loop unless the code already runs on the loop's thread, where callbacks hold the lock
// and libpulse forbids taking it again. A null loop_ marks that case, so the destructor then
// leaves the lock alone.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
    if (loop_) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Runs an operation and waits for its callback to say it finished.
template <typename Start>
bool run_operation(Connection& c, Start start, bool& finished) {
  // The caller holds the loop's lock, and the callback given by start must set finished and signal
  // the loop, or the wait lasts until its limit.
  pa_operation* op = start();
  if (!op) return false;
  bool ok = c.wait([&] { return finished; });
  // After a time-out the callback must not run any more, since its answer lives on the caller's
  // stack.
  if (!ok) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<Connection> c, InputCallback on_buffer, ErrorCallback on_error, SampleType type)
      : connection_(std::move(c)), on_buffer_(std::move(on_buffer)), on_error_(std::move(on_error)), type_(type) {}
  ~PulseInputStream() override { stop(); }

  base::Result<void> connect(const std::string& source, const pa_sample_spec& spec) {
    LoopLock lock(connection_->loop());
    stream_ = pa_stream_new(connection_->context(), "Orvel capture", &spec, nullptr);
    if (!stream_) return base::fail(connection_->error_text());
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return base::fail(connection_->error_text());
    bool settled = connection_->wait([&] {
      auto st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled) return base::fail("PulseAudio: the input stream did not start");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return base::fail(connection_->error_text());
    started_ = true;
    return {};
  }

  void stop() override {
    // Declared outside the locked block so that the callbacks, and whatever they captured, are
    // destroyed after the lock is released.
    InputCallback buffer_cb;
    ErrorCallback error_cb;
    {
      // Callbacks run on the loop thread with the loop locked: holding the lock
      // means none is running, and after the disconnect none will.
      LoopLock lock(connection_->loop());
      if (stream_) {
        // Cleared before the disconnect, whose own change to TERMINATED would otherwise be
        // reported as a lost device. A second stop finds stream_ null and does nothing.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      buffer_cb = std::move(on_buffer_);
      error_cb = std::move(on_error_);
    }
  }

 private:
  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseInputStream*>(u);
    // Signals on every change and before the early returns, because connect is waiting for exactly
    // the changes that are not reported as errors.
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    auto st = pa_stream_get_state(s);
    if (!self->started_ || !self->on_error_) return;
    if (st != PA_STREAM_FAILED && st != PA_STREAM_TERMINATED) return;
    int err = pa_context_errno(pa_stream_get_context(s));
    // A stream ended from outside, a killed one or a vanished source is reported as kDeviceGone;
    // other failures carry the server's text.
    bool gone = st == PA_STREAM_TERMINATED || err == PA_ERR_KILLED || err == PA_ERR_NOENTITY;
    self->on_error_(gone ? std::string(kDeviceGone) : fmt::format("PulseAudio: {}", pa_strerror(err)));
  }

  static void on_read(pa_stream* s, std::size_t, void* u) {
    auto* self = static_cast<PulseInputStream*>(u);
    const void* data = nullptr;
    std::size_t n = 0;
    // Takes everything that is waiting, since one call may stand for several pieces.
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0) return;
      // Zero bytes means the buffer is empty, and then there is nothing to drop.
      if (n == 0) return;
      if (data && self->on_buffer_) {
        // The span points into libpulse's memory and is valid only until the drop below, so a
        // receiver that keeps the samples must copy them.
        self->on_buffer_(InputBuffer{self->type_, std::span(static_cast<const std::byte*>(data), n)});
      }
      pa_stream_drop(s);  // also skips a hole (data null)
    }
  }

  // Keeps this loop and context alive for the stream, even after the backend has moved on to a new
  // connection.
  std::shared_ptr<Connection> connection_;
  InputCallback on_buffer_;
  ErrorCallback on_error_;
  SampleType type_;
  pa_stream* stream_ = nullptr;
  bool started_ = false;  // errors before the start are the opening's own
};

class PulseAudio final : public AudioBackend {
 public:
  base::Result<std::vector<AudioDevice>> devices() override {
    auto sources = TRY(list_sources());
    std::vector<AudioDevice> out;
    for (auto& s : sources) {
      // A monitor of an output is no microphone.
      if (!s.monitor) out.push_back({s.name});
    }
    return out;
  }

  // The server's default source, unless it is an output's monitor: with no
  // microphone the server makes a monitor the default, and a dictation would
  // record the speakers. Then the first microphone there is, else none.
  std::optional<AudioDevice> default_input() override {
    auto named = default_source();
    if (!named) return std::nullopt;
    auto sources = list_sources();
    if (!sources) return std::nullopt;
    for (auto& s : *sources) {
      if (s.name == named->id && !s.monitor) return named;
    }
    for (auto& s : *sources) {
      if (!s.monitor) return AudioDevice{s.name};
    }
    return std::nullopt;
  }

  std::optional<std::string> device_name(const AudioDevice& device) override {
    auto info = source(device);
    if (!info) return std::nullopt;
    return info->description.empty() ? info->name : info->description;
  }

  bool has_input_channels(const AudioDevice& device) override {
    auto info = source(device);
    return info && info->spec.channels > 0;
  }

  base::Result<StreamFormat> input_format(const AudioDevice& device) override {
    auto info = source(device);
    if (!info) return base::fail(std::string(kDeviceGone));
    return StreamFormat{static_cast<double>(info->spec.rate), info->spec.channels, reported_type(info->spec.format)};
  }

  base::Result<std::unique_ptr<InputStream>> open_input(const AudioDevice& device, const StreamFormat& format,
                                                        InputCallback on_buffer, ErrorCallback on_error) override {
    auto c = TRY(connection());
    pa_sample_spec spec{};
    // NE means the machine's own byte order, so the receiver need not swap bytes.
    switch (format.type) {
      case SampleType::F32: spec.format = PA_SAMPLE_FLOAT32NE; break;
      case SampleType::I16: spec.format = PA_SAMPLE_S16NE; break;
      default: return base::fail("PulseAudio: unsupported stream type {}", sample_type_name(format.type));
    }
    spec.rate = static_cast<std::uint32_t>(format.rate);
    spec.channels = static_cast<std::uint8_t>(format.channels);
    if (!pa_sample_spec_valid(&spec)) return base::fail("PulseAudio: invalid stream format");
    auto stream = std::make_unique<PulseInputStream>(c, std::move(on_buffer), std::move(on_error), format.type);
    // On failure the stream is destroyed on the way out, which releases it through stop.
    TRY(stream->connect(device.id, spec));
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::optional<AudioDevice> default_source() {
    auto c = connection();
    if (!c) return std::nullopt;
    LoopLock lock((*c)->loop());
    std::uint64_t changes = (*c)->changes();
    {
      std::lock_guard guard(cache_mutex_);
      if (default_cache_ && cache_owner_ == *c && default_changes_ == changes) return AudioDevice{*default_cache_};
    }
    struct Answer {
      pa_threaded_mainloop* loop;
      bool finished = false;
      std::string name;
    } answer{(*c)->loop()};
    bool ok = run_operation(
        **c,
        [&] {
          return pa_context_get_server_info((*c)->context(),
                                            [](pa_context*, const pa_server_info* i, void* u) {
                                              auto* a = static_cast<Answer*>(u);
                                              if (i && i->default_source_name) a->name = i->default_source_name;
                                              a->finished = true;
                                              pa_threaded_mainloop_signal(a->loop, 0);
                                            },
                                            &answer);
        },
        answer.finished);
    if (!ok || answer.name.empty()) return std::nullopt;
    std::lock_guard guard(cache_mutex_);
    if (cache_owner_ != *c) forget_locked(*c);
    default_cache_ = answer.name;
    default_changes_ = changes;
    return AudioDevice{answer.name};
  }

  base::Result<std::shared_ptr<Connection>> connection() {
    // Held through the whole connecting, so that callers arriving together share one connection.
    std::lock_guard guard(mutex_);
    if (connection_) {
      LoopLock lock(connection_->loop());
      if (connection_->ready()) return connection_;
    }
    auto fresh = std::make_shared<Connection>();
    TRY(fresh->start());
    // Stored only once started; a failed attempt leaves the old one in place and the next call
    // tries again.
    connection_ = fresh;
    return fresh;
  }

  // The caller holds cache_mutex_.
  void forget_locked(const std::shared_ptr<Connection>& owner) {
    cache_owner_ = owner;
    sources_cache_.reset();
    default_cache_.reset();
  }

  // The server's sources, asked again only after it reported a change.
  base::Result<std::vector<SourceInfo>> list_sources() {
    auto c = TRY(connection());
    LoopLock lock(c->loop());
    std::uint64_t changes = c->changes();
    {
      std::lock_guard guard(cache_mutex_);
      if (sources_cache_ && cache_owner_ == c && sources_changes_ == changes) return *sources_cache_;
    }
    struct Answer {
      pa_threaded_mainloop* loop;
      bool finished = false;
      std::vector<SourceInfo> sources;
    } answer{c->loop()};
    bool ok = run_operation(
        *c,
        [&] {
          return pa_context_get_source_info_list(
              c->context(),
              [](pa_context*, const pa_source_info* i, int eol, void* u) {
                auto* a = static_cast<Answer*>(u);
                // The callback runs once per source and then a last time with eol set and no
                // source to read.
                if (eol != 0) {
                  a->finished = true;
                  pa_threaded_mainloop_signal(a->loop, 0);
                  return;
                }
                // A source that belongs to no output has PA_INVALID_INDEX here; another index
                // marks a monitor.
                a->sources.push_back({i->name ? i->name : "", i->description ? i->description : "",
                                      i->monitor_of_sink != PA_INVALID_INDEX, i->sample_spec});
              },
              &answer);
        },
        answer.finished);
    if (!ok) return base::fail(c->error_text());
    std::lock_guard guard(cache_mutex_);
    if (cache_owner_ != c) forget_locked(c);
    sources_cache_ = answer.sources;
    sources_changes_ = changes;
    return answer.sources;
  }

  // Looks the device up by name in the current list, so one that has been unplugged gives none.
  std::optional<SourceInfo> source(const AudioDevice& device) {
    auto sources = list_sources();
    if (!sources) return std::nullopt;
    for (auto& s : *sources) {
      if (s.name == device.id) return s;
    }
    return std::nullopt;
  }

  std::mutex mutex_;  // the connection; taken before the loop's lock
  std::shared_ptr<Connection> connection_;
  std::mutex cache_mutex_;  // the kept answers; taken inside the loop's lock
  // Holding the old connection also keeps its address from being reused, so comparing pointers
  // tells two connections apart.
  std::shared_ptr<Connection> cache_owner_;
  std::optional<std::vector<SourceInfo>> sources_cache_;
  std::uint64_t sources_changes_ = 0;
  std::optional<std::string> default_cache_;
  std::uint64_t default_changes_ = 0;
};

}  // namespace

// Makes no connection yet, so it succeeds even without a sound server.
std::shared_ptr<AudioBackend> make_pulse_audio() { return std::make_shared<PulseAudio>(); }

}  // namespace platform
