#pragma once
// This desktop's names for the things the person reads about in Orvel's texts and
// log: the modifier keys, the secret store, the desktop itself. The hub page keeps
// the same words in ui/hub/words.js.

#include <string_view>

namespace platform::words {

inline constexpr std::string_view kCtrl = "Ctrl";
inline constexpr std::string_view kAlt = "Alt";
inline constexpr std::string_view kShift = "Shift ⇧";
inline constexpr std::string_view kSuper = "Super";
// Where secrets are kept (the Secret Service: GNOME Keyring, KWallet).
inline constexpr std::string_view kSecretStore = "the keyring";
// What starts Orvel at login (an XDG autostart entry).
inline constexpr std::string_view kLoginItem = "the autostart entry";
inline constexpr std::string_view kDesktop = "the desktop";

}  // namespace platform::words
