#pragma once
// The system output's mute switch.

#include <memory>

namespace platform {

class Volume {
 public:
  virtual ~Volume() = default;
  // Mutes the output only when it is audible, as one step; true only when this
  // call did the muting (false when it was muted already or cannot be reached).
  virtual bool mute_if_audible() = 0;
  virtual void unmute() = 0;
};

std::shared_ptr<Volume> volume();
void set_volume(std::shared_ptr<Volume> volume);

}  // namespace platform
