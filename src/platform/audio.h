#pragma once
// Audio input devices and input streams, behind one interface with two backends:
// PulseAudio (also PipeWire's Pulse service) and `sim`, scripted by tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

enum class SampleType { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
std::string_view sample_type_name(SampleType type);
std::size_t sample_type_bytes(SampleType type);

// A device as the backend knows it; `id` is stable while the device is present.
struct AudioDevice {
  std::string id;
  bool operator==(const AudioDevice&) const = default;
};

// The device's own input format.
struct StreamFormat {
  double rate = 0;
  std::uint16_t channels = 0;
  SampleType type = SampleType::F32;
};

// One buffer of interleaved samples in the stream's sample type (native byte order).
struct InputBuffer {
  SampleType type;
  std::span<const std::byte> bytes;
  std::size_t sample_count() const { return bytes.size() / sample_type_bytes(type); }
};

using InputCallback = std::function<void(const InputBuffer&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// A running input stream. stop() (and the destructor) return only once no callback
// runs and none will run again; both may be called from any thread but a callback.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual void stop() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Every device that may offer input, in the system's order.
  virtual base::Result<std::vector<AudioDevice>> devices() = 0;
  virtual std::optional<AudioDevice> default_input() = 0;
  // None when the system refuses the name.
  virtual std::optional<std::string> device_name(const AudioDevice& device) = 0;
  virtual bool has_input_channels(const AudioDevice& device) = 0;
  virtual base::Result<StreamFormat> input_format(const AudioDevice& device) = 0;
  // Builds and starts a stream with the default buffer size (about 10 ms).
  virtual base::Result<std::unique_ptr<InputStream>> open_input(const AudioDevice& device,
                                                                const StreamFormat& format,
                                                                InputCallback on_buffer,
                                                                ErrorCallback on_error) = 0;
};

// The text a backend reports when a device went away.
inline constexpr std::string_view kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";

// The active audio backend: set explicitly (tests set a SimAudio), else built for
// the selected platform backend: `sim`, or PulseAudio on the real desktop.
AudioBackend& audio_backend();
void set_audio_backend(std::shared_ptr<AudioBackend> backend);
std::shared_ptr<AudioBackend> shared_audio_backend();

std::shared_ptr<AudioBackend> make_pulse_audio();

}  // namespace platform
