#pragma once
// The simulated audio backend: devices that tests add, unplug and plug back, that
// can refuse to open, and that play scripted buffers or a WAV file.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace platform {

struct SimDeviceSpec {
  std::string id;
  std::optional<std::string> name;  // none: the system refuses the name
  bool has_input = true;
  StreamFormat format{48000, 1, SampleType::F32};
  std::optional<std::string> format_error;  // input_format fails with this text
  std::optional<std::string> open_error;    // open_input fails with this text
  // Played to every stream opened on the device, one buffer per `pace`
  // (zero: back to back), on a thread of the stream's own.
  std::vector<std::vector<std::byte>> script;
  std::chrono::nanoseconds pace{0};
};

class SimAudio final : public AudioBackend {
 public:
  SimAudio();
  ~SimAudio() override;

  void add_device(SimDeviceSpec spec);
  void set_default(std::optional<std::string> id);
  void set_list_error(std::optional<std::string> error);
  void set_open_error(const std::string& id, std::optional<std::string> error);
  // Takes the device out of the list and the default; its streams get the
  // device-gone error and no more buffers.
  void unplug(const std::string& id);
  void plug(const std::string& id);
  // Makes the device play a 16-bit PCM WAV file in 10 ms buffers at its own pace;
  // the device takes the file's rate and channels.
  [[nodiscard]] base::Result<void> load_wav(const std::string& id, std::span<const std::byte> wav);

  // Hands one buffer to every running stream of the device on the caller's thread;
  // answers how many streams took it.
  std::size_t deliver(const std::string& id, std::span<const std::byte> bytes);
  std::size_t deliver_f32(const std::string& id, const std::vector<float>& samples);
  std::size_t deliver_i16(const std::string& id, const std::vector<std::int16_t>& samples);
  std::size_t running_streams(const std::string& id) const;
  // Waits until every scripted stream of the device has played its script.
  bool wait_scripts_done(const std::string& id, std::chrono::milliseconds timeout) const;

  base::Result<std::vector<AudioDevice>> devices() override;
  std::optional<AudioDevice> default_input() override;
  std::optional<std::string> device_name(const AudioDevice& device) override;
  bool has_input_channels(const AudioDevice& device) override;
  base::Result<StreamFormat> input_format(const AudioDevice& device) override;
  base::Result<std::unique_ptr<InputStream>> open_input(const AudioDevice& device, const StreamFormat& format,
                                                        InputCallback on_buffer, ErrorCallback on_error) override;

  struct Stream;  // one open stream, shared with its handle

 private:
  struct Device {
    SimDeviceSpec spec;
    bool plugged = true;
  };
  const Device* find_plugged(const std::string& id) const;
  std::vector<std::shared_ptr<Stream>> streams_of(const std::string& id);

  mutable std::mutex mutex_;
  std::vector<Device> devices_;  // in the order added: the system's order
  std::optional<std::string> default_id_;
  std::optional<std::string> list_error_;
  std::vector<std::weak_ptr<Stream>> streams_;
};

}  // namespace platform
