#pragma once
// Key posting on GNOME: a Mutter RemoteDesktop session, opened when a
// dictation starts (or at a stroke) and stopped shortly after the last stroke
// (strokes in quick succession share one). Keys go as keysyms, so no layout
// turns V into another letter. mutter ends the session itself when this bus
// connection closes, so a crash leaves none behind.

#include <memory>
#include <thread>

#include "platform/keys.h"

namespace platform::wayland {

class GnomeRemoteInput final : public KeyPoster {
 public:
  GnomeRemoteInput();
  ~GnomeRemoteInput() override;
  void post(const KeyEvent& event) override;
  void expect_paste(bool soon) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::jthread closer_;
};

}  // namespace platform::wayland
