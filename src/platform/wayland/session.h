#pragma once
// Which service serves each desktop capability in a Wayland session, decided
// from what the session offers: the environment, the compositor's globals and
// the names on the session bus. A pure function, so tables test it.

#include <set>
#include <string>
#include <string_view>

#include "platform/words.h"

namespace platform::wayland {

struct SessionFacts {
  bool wayland = false;  // WAYLAND_DISPLAY set
  bool x11 = false;      // DISPLAY set (XWayland)
  bool sway = false;     // SWAYSOCK set
  std::set<std::string, std::less<>> globals;    // the registry's interface names
  std::set<std::string, std::less<>> bus_names;  // session-bus names
  bool input_readable = false;  // some /dev/input/event* opens for reading
  std::set<std::string, std::less<>> portal_interfaces;  // the desktop portal's, asked where KWin runs
};

enum class Family { Sway, Wlroots, Gnome, Plasma, Other };
enum class ClipboardService { DataControl, X11, MutterSession, Missing };
enum class KeyService { VirtualKeyboard, GnomeRemoteInput, PortalRemoteDesktop, Missing };
enum class HotkeyService { SwayBindings, PortalShortcuts, Evdev, Missing };
enum class FocusService { SwayIpc, ForeignToplevel, Atspi, Missing };

struct SessionPlan {
  Family family = Family::Other;
  ClipboardService clipboard = ClipboardService::Missing;
  KeyService keys = KeyService::Missing;
  HotkeyService hotkeys = HotkeyService::Missing;
  FocusService focus = FocusService::Missing;
};

inline constexpr std::string_view kDataControlGlobal = "zwlr_data_control_manager_v1";
inline constexpr std::string_view kExtDataControlGlobal = "ext_data_control_manager_v1";
inline constexpr std::string_view kVirtualKeyboardGlobal = "zwp_virtual_keyboard_manager_v1";
inline constexpr std::string_view kForeignToplevelGlobal = "zwlr_foreign_toplevel_manager_v1";
inline constexpr std::string_view kMutterRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
inline constexpr std::string_view kKWin = "org.kde.KWin";
inline constexpr std::string_view kPortalGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr std::string_view kPortalRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

SessionPlan plan_session(const SessionFacts& facts);
// GNOME with neither global keys nor /dev/input: no key release reaches Orvel,
// so only the hands-free chord (as GNOME's own shortcut) can work.
bool key_release_missing(const SessionPlan& plan);

std::string_view family_name(Family family);
// "desktop: wayland (sway): clipboard data-control, keys virtual keyboard, ..."
std::string plan_log_line(const SessionPlan& plan);

// The log lines for what a session cannot do, each logged once; the bar's
// texts are in platform/words.h.
inline constexpr std::string_view kNoPasteLog =
    "desktop: paste: this session lets no app press keys; the text stays on the clipboard";
inline constexpr std::string_view kNoClipboardLog =
    "desktop: the clipboard is not available: this Wayland session lets no background app use it";
inline constexpr std::string_view kNoClipboardBar = words::kNoClipboardBar;
inline constexpr std::string_view kNoFocusLog =
    "desktop: the focused app is unknown on this desktop; per-app styles use the default";
inline constexpr std::string_view kGnomeNoReleaseLog =
    "desktop: hot keys: GNOME gives apps no key release; hold-to-talk needs read access to /dev/input (group input)";
inline constexpr std::string_view kNoHotkeysLog = "desktop: hot keys: this Wayland session gives apps no global keys";
inline constexpr std::string_view kShortcutDialogLog = "desktop: hot keys wait for the shortcut dialog";
inline constexpr std::string_view kShortcutDialogBar = "Confirm Orvel's shortcuts in the dialog.";
inline constexpr std::string_view kGnomePasteLog =
    "desktop: paste by GNOME remote input: the screen-sharing icon shows while a dictation runs";

}  // namespace platform::wayland
