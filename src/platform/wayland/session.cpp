/*
 * Turns the facts gathered about a session into a plan that names a service for clipboard, keys,
 * hot keys and focus. The desktop family is settled first, because later choices fall back on it
 * when the compositor lacks a suitable global. The capabilities are then chosen independently, and
 * one that finds no match keeps the Missing default of SessionPlan. Nothing here does I/O or keeps
 * state, so equal facts give equal plans.
 */
#include "platform/wayland/session.h"

#include <fmt/format.h>

namespace platform::wayland {
namespace {

// The sets compare with std::less<>, so a string_view is looked up without building a std::string.
bool has(const auto& set, std::string_view name) { return set.find(name) != set.end(); }

// The order decides when several tests match: a set SWAYSOCK wins over the globals that sway
// shares with other wlroots compositors, and a bus name wins over globals too. Wlroots is what
// remains once the named desktops are ruled out.
Family family_of(const SessionFacts& f) {
  if (f.sway) return Family::Sway;
  if (has(f.bus_names, kMutterRemoteDesktop)) return Family::Gnome;
  if (has(f.bus_names, kKWin)) return Family::Plasma;
  if (has(f.globals, kDataControlGlobal) || has(f.globals, kVirtualKeyboardGlobal) ||
      has(f.globals, kForeignToplevelGlobal)) {
    return Family::Wlroots;
  }
  return Family::Other;
}

std::string_view clipboard_name(ClipboardService s) {
  switch (s) {
    case ClipboardService::DataControl: return "data-control";
    case ClipboardService::X11: return "X11 CLIPBOARD";
    case ClipboardService::MutterSession: return "GNOME remote desktop";
    case ClipboardService::Missing: break;
  }
  return "none";
}

std::string_view keys_name(KeyService s) {
  switch (s) {
    case KeyService::VirtualKeyboard: return "virtual keyboard";
    case KeyService::GnomeRemoteInput: return "GNOME remote input";
    case KeyService::PortalRemoteDesktop: return "RemoteDesktop portal";
    case KeyService::Missing: break;
  }
  return "none";
}

std::string_view hotkeys_name(HotkeyService s) {
  switch (s) {
    case HotkeyService::SwayBindings: return "sway bindings";
    case HotkeyService::PortalShortcuts: return "GlobalShortcuts portal";
    case HotkeyService::Evdev: return "evdev (read only)";
    case HotkeyService::Missing: break;
  }
  return "none";
}

std::string_view focus_name(FocusService s) {
  switch (s) {
    case FocusService::SwayIpc: return "sway IPC";
    case FocusService::ForeignToplevel: return "foreign-toplevel";
    case FocusService::Atspi: return "AT-SPI";
    case FocusService::Missing: break;
  }
  return "none";
}

}  // namespace

// With Mutter's bus name, DISPLAY set, no matching globals and no readable input, the plan is
// Gnome, X11, GnomeRemoteInput, hot keys Missing and Atspi.
SessionPlan plan_session(const SessionFacts& f) {
  SessionPlan plan;
  plan.family = family_of(f);
  // Data-control first; mutter bridges XWayland's CLIPBOARD both ways with no
  // X11 window focused, other compositors only for a focused X11 window.
  // Without XWayland GNOME has the clipboard of a remote-desktop session.
  if (has(f.globals, kDataControlGlobal)) {
    plan.clipboard = ClipboardService::DataControl;
  } else if (plan.family == Family::Gnome) {
    plan.clipboard = f.x11 ? ClipboardService::X11 : ClipboardService::MutterSession;
  }
  // XTest through XWayland never reaches a native window, so it is no path.
  if (has(f.globals, kVirtualKeyboardGlobal)) {
    plan.keys = KeyService::VirtualKeyboard;
  } else if (plan.family == Family::Gnome) {
    plan.keys = KeyService::GnomeRemoteInput;
  } else if (plan.family == Family::Plasma && has(f.portal_interfaces, kPortalRemoteDesktop)) {
    plan.keys = KeyService::PortalRemoteDesktop;
  }
  if (plan.family == Family::Sway) {
    plan.hotkeys = HotkeyService::SwayBindings;
  } else if (plan.family == Family::Plasma && has(f.portal_interfaces, kPortalGlobalShortcuts)) {
    plan.hotkeys = HotkeyService::PortalShortcuts;
  } else if (f.input_readable) {
    // Reached by GNOME, wlroots and other desktops, and by Plasma when its portal lacks
    // GlobalShortcuts.
    plan.hotkeys = HotkeyService::Evdev;
  }
  if (plan.family == Family::Sway) {
    plan.focus = FocusService::SwayIpc;
  } else if (has(f.globals, kForeignToplevelGlobal)) {
    plan.focus = FocusService::ForeignToplevel;
  } else if (plan.family != Family::Other || has(f.bus_names, "org.a11y.Bus")) {
    // A recognised family gets AT-SPI without a look at the bus; Other must show org.a11y.Bus, or
    // focus stays Missing.
    plan.focus = FocusService::Atspi;
  }
  return plan;
}

bool key_release_missing(const SessionPlan& plan) {
  // Missing here implies input_readable was false, since plan_session would otherwise have given
  // GNOME Evdev.
  return plan.family == Family::Gnome && plan.hotkeys == HotkeyService::Missing;
}

std::string_view family_name(Family family) {
  switch (family) {
    case Family::Sway: return "sway";
    case Family::Wlroots: return "wlroots";
    case Family::Gnome: return "GNOME";
    case Family::Plasma: return "Plasma";
    case Family::Other: break;
  }
  return "other";
}

std::string plan_log_line(const SessionPlan& plan) {
  return fmt::format("desktop: wayland ({}): clipboard {}, keys {}, hot keys {}, focus {}, field AT-SPI",
                     family_name(plan.family), clipboard_name(plan.clipboard), keys_name(plan.keys),
                     hotkeys_name(plan.hotkeys), focus_name(plan.focus));
}

}  // namespace platform::wayland
