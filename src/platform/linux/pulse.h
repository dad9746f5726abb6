#pragma once
// The output's mute switch and short sounds through the PulseAudio server
// (PipeWire's Pulse service too). Each call connects, does its work with a
// bound on every wait, and disconnects.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/sound.h"
#include "platform/volume.h"

namespace platform::linux_desktop {

struct WavData {
  std::uint16_t format = 0;  // 1 PCM, 3 float
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::span<const std::uint8_t> samples;
};
// The format and the sample bytes of a RIFF WAVE image.
[[nodiscard]] base::Result<WavData> parse_wav(std::span<const std::uint8_t> wav);

class PulseVolume final : public Volume {
 public:
  bool mute_if_audible() override;
  void unmute() override;
  std::optional<std::string> audible_output() override;
  bool unmute_if_muted(const std::string& output) override;

 private:
  std::mutex mutex_;
  std::optional<std::string> muted_sink_;  // the sink this object muted
};

class PulseSound final : public SoundPlayer {
 public:
  void play_wav(std::span<const std::uint8_t> wav) override;
};

}  // namespace platform::linux_desktop
