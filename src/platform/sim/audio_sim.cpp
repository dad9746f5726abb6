/*
 * Simulates audio input in memory: devices are plain specs in a list, and streams opened on them
 * get buffers from a deliver call or from a script thread of their own. The handle that open_input
 * returns keeps its stream alive, while SimAudio holds only weak references and finds streams
 * through streams_of. mutex_ guards the device and stream lists, and each stream's callback_mutex
 * guards its callbacks and end flags. mutex_ is released before a callback runs, so a callback can
 * query SimAudio.
 */
#include "platform/sim/audio_sim.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/clock.h"

namespace platform {

// A stream ends for good in one of two ways: its handle stops it, or its device is unplugged and
// gone is set. Neither flag is ever cleared, so plugging the device back in needs a new
// open_input.
struct SimAudio::Stream {
  std::string device_id;
  StreamFormat format;
  std::mutex callback_mutex;  // held while a callback runs
  InputCallback on_buffer;
  ErrorCallback on_error;
  bool stopped = false;
  bool gone = false;
  // Starts true so that a stream without a script never holds up wait_scripts_done.
  std::atomic<bool> script_done{true};
  std::jthread player;

  // The buffer is labelled with the sample type the stream was opened with; the bytes are not
  // checked against it.
  bool deliver(std::span<const std::byte> bytes) {
    std::lock_guard lock(callback_mutex);
    if (stopped || gone) return false;
    on_buffer(InputBuffer{format.type, bytes});
    return true;
  }

  // Sets gone before reporting, so the error callback runs at most once per stream.
  void fail(const std::string& error) {
    std::lock_guard lock(callback_mutex);
    if (stopped || gone) return;
    gone = true;
    on_error(error);
  }

  void stop() {
    if (player.joinable() && player.get_id() != std::this_thread::get_id()) {
      player.request_stop();
      // Joined without holding callback_mutex, because the script thread may be waiting for it
      // inside deliver.
      player.join();
    }
    // Declared outside the locked block so that whatever the callbacks own is destroyed after
    // callback_mutex is released.
    InputCallback buffer_cb;
    ErrorCallback error_cb;
    {
      std::lock_guard lock(callback_mutex);
      stopped = true;
      buffer_cb = std::move(on_buffer);
      error_cb = std::move(on_error);
    }
    // The callbacks (and what they own) go once no callback can run any more.
  }

  bool running() {
    std::lock_guard lock(callback_mutex);
    return !stopped && !gone;
  }
};

namespace {

class SimInputStream final : public InputStream {
 public:
  explicit SimInputStream(std::shared_ptr<SimAudio::Stream> s) : stream_(std::move(s)) {}
  ~SimInputStream() override { stop(); }
  void stop() override { stream_->stop(); }

 private:
  std::shared_ptr<SimAudio::Stream> stream_;
};

// Reads four bytes, lowest first, going down from the highest: 80 BB 00 00 gives 0xBB80, 48000.
// The caller must make sure that at + 4 bytes exist.
std::uint32_t le32(std::span<const std::byte> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint32_t>(b[at + i]);
  return v;
}

}  // namespace

SimAudio::SimAudio() = default;
SimAudio::~SimAudio() = default;

// Ids are not checked for duplicates: lookups take the first match, while plug, unplug and
// set_open_error change every match.
void SimAudio::add_device(SimDeviceSpec spec) {
  std::lock_guard lock(mutex_);
  devices_.push_back({std::move(spec), true});
}

// The id need not exist yet; default_input checks it on each call, so the default returns when its
// device is plugged back in.
void SimAudio::set_default(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  default_id_ = std::move(id);
}

void SimAudio::set_list_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  list_error_ = std::move(error);
}

void SimAudio::set_open_error(const std::string& id, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_) {
    if (d.spec.id == id) d.spec.open_error = error;
  }
}

// Drops expired entries, then answers owning pointers, so callers can use the streams after mutex_
// is released.
std::vector<std::shared_ptr<SimAudio::Stream>> SimAudio::streams_of(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Stream>> out;
  std::erase_if(streams_, [](const auto& w) { return w.expired(); });
  for (auto& w : streams_) {
    if (auto s = w.lock(); s && s->device_id == id) out.push_back(std::move(s));
  }
  return out;
}

void SimAudio::unplug(const std::string& id) {
  {
    // Marked unplugged before the streams are collected: a later open_input is refused, and an
    // earlier one is already in the list and gets the error.
    std::lock_guard lock(mutex_);
    for (auto& d : devices_) {
      if (d.spec.id == id) d.plugged = false;
    }
  }
  for (auto& s : streams_of(id)) s->fail(std::string(kDeviceGone));
}

void SimAudio::plug(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_) {
    if (d.spec.id == id) d.plugged = true;
  }
}

base::Result<void> SimAudio::load_wav(const std::string& id, std::span<const std::byte> wav) {
  auto tag = [&](std::size_t at, const char* t) { return std::memcmp(wav.data() + at, t, 4) == 0; };
  if (wav.size() < 12 || !tag(0, "RIFF") || !tag(8, "WAVE")) return base::fail("not a WAV file");
  std::uint16_t channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::span<const std::byte> data;
  // Walks the chunks after the 12-byte RIFF header. The 64-bit position keeps a huge 32-bit chunk
  // size from wrapping round.
  for (std::uint64_t at = 12; at + 8 <= wav.size();) {
    std::uint64_t size = le32(wav, at + 4);
    // Cut to the bytes present, so a truncated file still plays what it has.
    std::uint64_t len = std::min<std::uint64_t>(size, wav.size() - at - 8);
    if (tag(at, "fmt ") && len >= 16) {
      channels = static_cast<std::uint16_t>(le32(wav, at + 10) & 0xffff);
      rate = le32(wav, at + 12);
      bits = static_cast<std::uint16_t>(le32(wav, at + 22) & 0xffff);
    } else if (tag(at, "data")) {
      data = wav.subspan(at + 8, len);
      // The scan ends at the data, so the format chunk must come first; otherwise channels stays 0
      // and the load fails below.
      break;
    }
    // Chunks are padded to an even length: a size of 5 advances by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  if (channels == 0 || bits != 16 || rate == 0) return base::fail("need 16-bit PCM WAV");
  // Ten milliseconds of sound: 48000 Hz stereo gives 480 * 2 * 2 = 1920 bytes. The minimum of one
  // frame keeps the loop below advancing for rates under 100.
  std::size_t buffer_bytes = std::max<std::size_t>(rate / 100, 1) * channels * 2;
  std::vector<std::vector<std::byte>> script;
  for (std::size_t at = 0; at < data.size(); at += buffer_bytes) {
    auto part = data.subspan(at, std::min(buffer_bytes, data.size() - at));
    script.emplace_back(part.begin(), part.end());
  }
  std::lock_guard lock(mutex_);
  for (auto& d : devices_) {
    if (d.spec.id != id) continue;
    // Streams already open keep their format and their own copy of the script.
    d.spec.format = {static_cast<double>(rate), channels, SampleType::I16};
    d.spec.script = std::move(script);
    d.spec.pace = std::chrono::milliseconds(10);
    return {};
  }
  return base::fail("no device {}", id);
}

std::size_t SimAudio::deliver(const std::string& id, std::span<const std::byte> bytes) {
  std::size_t n = 0;
  for (auto& s : streams_of(id)) n += s->deliver(bytes) ? 1 : 0;
  return n;
}

std::size_t SimAudio::deliver_f32(const std::string& id, const std::vector<float>& samples) {
  return deliver(id, std::as_bytes(std::span(samples)));
}

std::size_t SimAudio::deliver_i16(const std::string& id, const std::vector<std::int16_t>& samples) {
  return deliver(id, std::as_bytes(std::span(samples)));
}

std::size_t SimAudio::running_streams(const std::string& id) const {
  auto self = const_cast<SimAudio*>(this);
  std::size_t n = 0;
  for (auto& s : self->streams_of(id)) n += s->running() ? 1 : 0;
  return n;
}

// Looks at the streams afresh every millisecond, so closed ones drop out. No streams counts as
// done, and even a zero timeout gets one check.
bool SimAudio::wait_scripts_done(const std::string& id, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto self = const_cast<SimAudio*>(this);
  for (;;) {
    auto streams = self->streams_of(id);
    if (std::all_of(streams.begin(), streams.end(), [](auto& s) { return s->script_done.load(); })) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The caller must hold mutex_, and the pointer is good only while it does, since adding a device
// can move the list.
const SimAudio::Device* SimAudio::find_plugged(const std::string& id) const {
  for (auto& d : devices_) {
    if (d.spec.id == id && d.plugged) return &d;
  }
  return nullptr;
}

base::Result<std::vector<AudioDevice>> SimAudio::devices() {
  std::lock_guard lock(mutex_);
  if (list_error_) return base::fail(*list_error_);
  std::vector<AudioDevice> out;
  for (auto& d : devices_) {
    if (d.plugged) out.push_back({d.spec.id});
  }
  return out;
}

std::optional<AudioDevice> SimAudio::default_input() {
  std::lock_guard lock(mutex_);
  if (!default_id_ || !find_plugged(*default_id_)) return std::nullopt;
  return AudioDevice{*default_id_};
}

std::optional<std::string> SimAudio::device_name(const AudioDevice& device) {
  std::lock_guard lock(mutex_);
  auto d = find_plugged(device.id);
  return d ? d->spec.name : std::nullopt;
}

bool SimAudio::has_input_channels(const AudioDevice& device) {
  std::lock_guard lock(mutex_);
  auto d = find_plugged(device.id);
  return d && d->spec.has_input && d->spec.format.channels > 0;
}

base::Result<StreamFormat> SimAudio::input_format(const AudioDevice& device) {
  std::lock_guard lock(mutex_);
  auto d = find_plugged(device.id);
  if (!d) return base::fail(std::string(kDeviceGone));
  if (d->spec.format_error) return base::fail(*d->spec.format_error);
  return d->spec.format;
}

base::Result<std::unique_ptr<InputStream>> SimAudio::open_input(const AudioDevice& device, const StreamFormat& format,
                                                                InputCallback on_buffer, ErrorCallback on_error) {
  auto stream = std::make_shared<Stream>();
  stream->device_id = device.id;
  stream->format = format;
  stream->on_buffer = std::move(on_buffer);
  stream->on_error = std::move(on_error);
  std::vector<std::vector<std::byte>> script;
  std::chrono::nanoseconds pace{0};
  {
    std::lock_guard lock(mutex_);
    auto d = find_plugged(device.id);
    if (!d) return base::fail(std::string(kDeviceGone));
    if (d->spec.open_error) return base::fail(*d->spec.open_error);
    script = d->spec.script;
    pace = d->spec.pace;
    // Registered under the same lock as the plugged check, so unplug cannot miss a stream being
    // opened.
    streams_.push_back(stream);
  }
  if (!script.empty()) {
    // Set before the thread starts; set afterwards, it could overwrite the thread's final true and
    // leave waiters to time out.
    stream->script_done = false;
    // A raw pointer, because an owning one would let the thread keep its own stream alive. The
    // handle joins the thread before it lets go of the stream.
    Stream* raw = stream.get();
    stream->player = std::jthread([raw, script = std::move(script), pace](std::stop_token stop) {
      for (auto& buffer : script) {
        if (stop.stop_requested()) break;
        raw->deliver(buffer);
        if (pace.count() > 0 && !base::system_clock().sleep_for(pace, stop)) break;
      }
      // Reached after an early break too, so a stopped script also counts as done.
      raw->script_done = true;
    });
  }
  return std::unique_ptr<InputStream>(std::make_unique<SimInputStream>(stream));
}

}  // namespace platform
