#pragma once
// The key table's keys for X11 keysyms, and back. X11 keys are taken by their
// keysym (the unshifted symbol), as a person reads the key.

#include <optional>

#include "platform/keys.h"

namespace platform::linux_desktop {

// Key::Unknown for a keysym that no key of the table reads as.
Key key_for_keysym(unsigned long keysym);
// The keysym a key is posted as; none for a key the table does not hold.
std::optional<unsigned long> keysym_for_key(Key key);

// The flags of an X11 modifier state (Control, Shift, Mod1 = Alt, Mod4 = Super).
KeyFlags flags_for_x_state(unsigned int state);
// The X11 modifier state of flags (Alt as Mod1, Super as Mod4).
unsigned int x_state_for_flags(KeyFlags flags);

}  // namespace platform::linux_desktop
