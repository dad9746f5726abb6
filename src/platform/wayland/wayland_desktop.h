#pragma once
// The Wayland session's services, chosen once per process by what the session
// offers. This header names no Wayland type, so the registry can include it.

#include <memory>
#include <optional>
#include <string>

#include "platform/wayland/session.h"

namespace platform {
class Workspace;
}

namespace platform::wayland {

// Gathered and planned on first use; the choice is logged once.
const SessionPlan& session_plan();

// The service of that type for this session; null where the session cannot give it.
template <typename T>
std::shared_ptr<T> service();

// The focus source where the compositor names none to other clients (GNOME):
// XWayland's active window, else the AT-SPI application whose frame is ACTIVE.
std::shared_ptr<Workspace> atspi_workspace();

// What this session cannot do, as a line for the bar; none when all works.
std::optional<std::string> desktop_notice();
// GNOME with neither global keys nor /dev/input: only the hands-free shortcut works.
bool hold_to_talk_missing();
// No StatusNotifier host on the session bus: nothing shows the tray's menu.
bool tray_host_missing();

// The desktop's shortcut dialog opened or was answered: its bar line comes or
// goes, told to the notice listener.
void shortcut_dialog_changed(bool open);

}  // namespace platform::wayland
