/*
 * Translates between X11 keysyms and the key table's keys, and between X modifier masks and
 * KeyFlags. The table's keysym names are resolved once, on first use, and both key lookups scan
 * that list in order.
 */
#include "platform/linux/keymap.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::linux_desktop {
namespace {

struct KeysymKey {
  unsigned long keysym;
  Key key;
};

// Keysyms that read as a key without being what it is posted as: Shift+Tab,
// AltGr and the Meta keys.
constexpr KeysymKey kAliases[] = {
    {XK_ISO_Left_Tab, Key::Tab},
    {XK_ISO_Level3_Shift, Key::RightOption},
    {XK_Meta_L, Key::Option},
    {XK_Meta_R, Key::RightOption},
};

// The key table with its keysym names resolved, in table order.
const std::vector<KeysymKey>& keysym_table() {
  static const std::vector<KeysymKey> table = [] {
    std::vector<KeysymKey> out;
    for (const auto& row : kKeyRows) out.push_back({XStringToKeysym(std::string(row.keysym).c_str()), row.key});
    return out;
  }();
  return table;
}

}  // namespace

Key key_for_keysym(unsigned long keysym) {
  // Folds capitals onto the table's lower-case letters: XK_A, 0x41, becomes 0x61.
  if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
  for (const auto& row : keysym_table()) {
    if (row.keysym == keysym) return row.key;
  }
  // Aliases come after the table and serve this direction alone, so keysym_for_key does not return
  // them.
  for (const auto& alias : kAliases) {
    if (alias.keysym == keysym) return alias.key;
  }
  return Key::Unknown;
}

std::optional<unsigned long> keysym_for_key(Key key) {
  for (const auto& row : keysym_table()) {
    // XStringToKeysym gives NoSymbol for a name it does not know; such a row cannot be posted.
    if (row.key == key && row.keysym != NoSymbol) return row.keysym;
  }
  return std::nullopt;
}

KeyFlags flags_for_x_state(unsigned int state) {
  KeyFlags flags = KeyFlags::NoFlags;
  if (state & ShiftMask) flags |= KeyFlags::Shift;
  if (state & ControlMask) flags |= KeyFlags::Control;
  // Mod5, commonly AltGr, also reads as Alternate, but x_state_for_flags writes Mod1, so Mod5 does
  // not survive a round trip. Lock bits are dropped.
  if (state & (Mod1Mask | Mod5Mask)) flags |= KeyFlags::Alternate;
  if (state & Mod4Mask) flags |= KeyFlags::Command;
  return flags;
}

unsigned int x_state_for_flags(KeyFlags flags) {
  unsigned int state = 0;
  if (has_any(flags, KeyFlags::Shift)) state |= ShiftMask;
  if (has_any(flags, KeyFlags::Control)) state |= ControlMask;
  if (has_any(flags, KeyFlags::Alternate)) state |= Mod1Mask;
  if (has_any(flags, KeyFlags::Command)) state |= Mod4Mask;
  return state;
}

}  // namespace platform::linux_desktop
