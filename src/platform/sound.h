#pragma once
// Playback of short sounds held in memory.

#include <memory>
#include <span>
#include <cstdint>

namespace platform {

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Plays a whole WAV file image and returns when it has been played; a sound
  // that cannot be decoded or played is silent.
  virtual void play_wav(std::span<const std::uint8_t> wav) = 0;
};

std::shared_ptr<SoundPlayer> sound_player();
void set_sound_player(std::shared_ptr<SoundPlayer> player);

}  // namespace platform
