#pragma once
// Key posting through one virtual keyboard, made at start and kept for the
// life of the process (a keyboard that comes and goes makes the compositor
// drop the first key and move the focus). It carries one whole keymap of the
// person's layout; keys go as that keymap's codes, modifiers with every change.

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/keys.h"

namespace platform::wayland {

// The layout to compile: XKB_DEFAULT_LAYOUT, else XKBLAYOUT of the system's
// keyboard file, else "us".
std::string keyboard_layout(const std::optional<std::string>& env_layout, const std::string& keyboard_file);

class VirtualKeyboard final : public KeyPoster {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<VirtualKeyboard>> start();
  ~VirtualKeyboard() override;
  void post(const KeyEvent& event) override;

  struct State;

 private:
  explicit VirtualKeyboard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::wayland
