#pragma once
// This desktop's names for the things the person reads about in Orvel's texts and
// log: the modifier keys, the secret store, the desktop itself. The hub page keeps
// the same words in ui/hub/words.js.

#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.h"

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
// The device's name when the machine gives none.
inline constexpr std::string_view kThisComputer = "This computer";
// What the event tap needs of the session: of an X11 one, and of a Wayland one
// whose compositor hands apps no global keys.
inline constexpr std::string_view kInputAccess = "the X server's XInput 2.2 and XTest";
inline constexpr std::string_view kInputDevicesAccess = "read access to /dev/input (group input)";

// What a session cannot do, as the bar says it at the moment the person uses it.
inline constexpr std::string_view kNoPasteKeysBar = "Copied. Press Ctrl+V to paste.";
inline constexpr std::string_view kNoClipboardBar = "Orvel can't reach the clipboard here.";
// Signed out with no own key: nothing is recorded; the bar's button opens the hub's sign-in.
inline constexpr std::string_view kSignInBar = "Sign in to dictate.";
inline constexpr std::string_view kNoHoldToTalkBar =
    "Hold-to-talk isn't available on GNOME here. Use the hands-free shortcut.";

// Common applications of this desktop by the name Orvel sees for them (an X11
// window's program, a Wayland app id; lower-cased), the style category they
// are listed under by default, and the name the desktop shows for them.
struct KnownApp {
  std::string_view name;
  std::string_view category;  // "email", "work" or "personal"
  std::string_view shown;
};
inline constexpr KnownApp kKnownApps[] = {
    {"thunderbird", "email", "Thunderbird"},
    {"org.mozilla.thunderbird", "email", "Thunderbird"},
    {"evolution", "email", "Evolution"},
    {"org.gnome.evolution", "email", "Evolution"},
    {"geary", "email", "Geary"},
    {"org.gnome.geary", "email", "Geary"},
    {"kmail", "email", "KMail"},
    {"org.kde.kmail2", "email", "KMail"},
    {"claws-mail", "email", "Claws Mail"},
    {"slack", "work", "Slack"},
    {"code", "work", "VS Code"},
    {"codium", "work", "VSCodium"},
    {"cursor", "work", "Cursor"},
    {"soffice.bin", "work", "LibreOffice"},
    {"libreoffice-writer", "work", "LibreOffice Writer"},
    {"libreoffice-calc", "work", "LibreOffice Calc"},
    {"libreoffice-impress", "work", "LibreOffice Impress"},
    {"notion", "work", "Notion"},
    {"zoom", "work", "Zoom"},
    {"signal-desktop", "personal", "Signal"},
    {"signal", "personal", "Signal"},
    {"telegram-desktop", "personal", "Telegram"},
    {"org.telegram.desktop", "personal", "Telegram"},
    {"discord", "personal", "Discord"},
    {"fractal", "personal", "Fractal"},
    {"org.gnome.fractal", "personal", "Fractal"},
    {"dino", "personal", "Dino"},
    {"im.dino.dino", "personal", "Dino"},
    {"pidgin", "personal", "Pidgin"},
    {"hexchat", "personal", "HexChat"},
};

// The desktop's name for a known application; none for another.
constexpr std::optional<std::string_view> known_app_name(std::string_view lowered) {
  for (const auto& app : kKnownApps) {
    if (app.name == lowered) return app.shown;
  }
  return std::nullopt;
}

// Key names as chord texts hold them, and the short caps the bar and the
// taken-key notice show for them (no symbols).
struct KeyCap {
  std::string_view name;
  std::string_view cap;
};
inline constexpr KeyCap kKeyCaps[] = {
    {"ctrl", kCtrl}, {"alt", kAlt}, {"windows", kSuper}, {"mouse4", "Mouse 4"}, {"mouse5", "Mouse 5"},
};

// The cap of one chord piece: the table's, else the name with its first
// letter upper-cased ("space" gives "Space", "f5" gives "F5").
inline std::string key_cap(std::string_view name) {
  for (const auto& row : kKeyCaps) {
    if (row.name == name) return std::string(row.cap);
  }
  return base::capitalise_first(name);
}

}  // namespace platform::words
