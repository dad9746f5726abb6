/*
 * Turns one key event into the ordered keysym presses or releases that post it, taking the key's
 * keysym name from the key table and its value from libxkbcommon. The caller keeps `held` between
 * calls: a press refills it with the modifiers it puts down, and the release reads and empties it.
 * So a release lets go of what was pressed, whatever flags its own event carries.
 */
#include "platform/wayland/keysym_stroke.h"

#include <xkbcommon/xkbcommon.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::wayland {
namespace {

std::optional<std::uint32_t> keysym(std::string_view name) {
  xkb_keysym_t sym = xkb_keysym_from_name(std::string(name).c_str(), XKB_KEYSYM_NO_FLAGS);
  if (sym == XKB_KEY_NoSymbol) return std::nullopt;
  return sym;
}

}  // namespace

std::vector<std::pair<std::uint32_t, bool>> stroke_keysyms(const KeyEvent& e, bool terminal,
                                                           std::vector<std::uint32_t>& held) {
  std::vector<std::pair<std::uint32_t, bool>> out;
  const KeyRow* row = key_row(e.key_code);
  if (!row || (e.type != KeyEventType::KeyDown && e.type != KeyEventType::KeyUp)) return out;
  auto sym = keysym(row->keysym);
  if (!sym) return out;
  if (e.type == KeyEventType::KeyDown) {
    held.clear();
    // Command stands for Ctrl here; terminals take Ctrl+Shift for copy and paste.
    if (has_any(e.flags, KeyFlags::Command | KeyFlags::Control)) held.push_back(*keysym("Control_L"));
    bool copy_or_paste = e.key_code == Key::V || e.key_code == Key::C;
    if (has_any(e.flags, KeyFlags::Shift) || (terminal && copy_or_paste && has_any(e.flags, KeyFlags::Command))) {
      held.push_back(*keysym("Shift_L"));
    }
    if (has_any(e.flags, KeyFlags::Alternate)) held.push_back(*keysym("Alt_L"));
    for (auto m : held) out.emplace_back(m, true);
    out.emplace_back(*sym, true);
    return out;
  }
  out.emplace_back(*sym, false);
  // Modifiers come up in reverse order: Command+V in a terminal presses Control_L, Shift_L and the
  // key, then releases the key, Shift_L and Control_L.
  for (auto it = held.rbegin(); it != held.rend(); ++it) out.emplace_back(*it, false);
  held.clear();
  return out;
}

}  // namespace platform::wayland
