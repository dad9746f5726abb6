#pragma once
// Key posting on GNOME: a Mutter RemoteDesktop session opened for one stroke
// and stopped right after it. Keys go as keysyms, so no layout turns V into
// another letter. mutter ends the session itself when this bus connection
// closes, so a crash leaves none behind.

#include <memory>

#include "platform/keys.h"

namespace platform::wayland {

class GnomeRemoteInput final : public KeyPoster {
 public:
  GnomeRemoteInput();
  ~GnomeRemoteInput() override;
  void post(const KeyEvent& event) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform::wayland
