#pragma once
// The system output's mute switch.

#include <memory>
#include <optional>
#include <string>

namespace platform {

class Volume {
 public:
  virtual ~Volume() = default;
  // Mutes the output only when it is audible, as one step; true only when this
  // call did the muting (false when it was muted already or cannot be reached).
  virtual bool mute_if_audible() = 0;
  virtual void unmute() = 0;
  // The output mute_if_audible would mute now: its name, or none when it is muted
  // already or cannot be reached.
  virtual std::optional<std::string> audible_output() = 0;
  // Unmutes the named output if it is still muted; true when this call did.
  virtual bool unmute_if_muted(const std::string& output) = 0;
};

std::shared_ptr<Volume> volume();
void set_volume(std::shared_ptr<Volume> volume);

}  // namespace platform
