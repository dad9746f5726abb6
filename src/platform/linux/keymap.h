#pragma once
// macOS virtual key codes and flag masks for X11 keys, and back. X11 keys are
// taken by their keysym (the unshifted symbol), as a person reads the key.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::linux_desktop {

// The key code given to keys that macOS has no code for; no key name uses it.
inline constexpr std::uint16_t kNoMacKey = 0xFFFF;

std::uint16_t mac_key_for_keysym(unsigned long keysym);
// None for a code that this table does not know.
std::optional<unsigned long> keysym_for_mac_key(std::uint16_t code);

// The flag mask a modifier key sets (Command for Super); 0 for other keys.
std::uint64_t modifier_flag_for_mac_key(std::uint16_t code);
// The flags of an X11 modifier state (Control, Shift, Mod1 = Alt, Mod4 = Super).
std::uint64_t flags_for_x_state(unsigned int state);

}  // namespace platform::linux_desktop
