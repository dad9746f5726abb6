#pragma once
// Key posting through the desktop portal's RemoteDesktop: one session asked
// for once per run (the desktop may show a dialog), with the keyboard only.
// Keys go as keysyms, so no layout turns V into another letter. A refused
// session leaves the run with no key path.

#include <memory>

#include "platform/keys.h"

namespace platform::wayland {

class PortalRemoteInput final : public KeyPoster {
 public:
  PortalRemoteInput();
  ~PortalRemoteInput() override;
  void post(const KeyEvent& event) override;
  // Asks the desktop on the first call (once per run) and waits for its answer.
  bool has_key_path() override;

  enum class Path { NotAsked, Asking, Ready, Refused };
  Path path() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::wayland
