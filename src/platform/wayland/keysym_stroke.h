#pragma once
// A posted key as keysyms, for the desktops that take keysyms (GNOME's remote
// input, the desktop portal's): no layout can turn V into another letter.

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/keys.h"

namespace platform::wayland {

// The keysyms, in order, that post one key event: (keysym, pressed). Command
// and Control are Control_L; a terminal's paste and copy add Shift_L. `held`
// carries the modifiers from a key's press to its release. Empty for an event
// that is no key press or release, or a key with no keysym.
std::vector<std::pair<std::uint32_t, bool>> stroke_keysyms(const KeyEvent& event, bool terminal,
                                                           std::vector<std::uint32_t>& held);

}  // namespace platform::wayland
