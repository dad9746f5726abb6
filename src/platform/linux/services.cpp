/*
 * Builds the Linux implementations behind the platform's service interfaces. The workspace,
 * screens, permissions and key posting share one lazily opened X11 connection, the clipboard and
 * the primary selection are started separately, and volume and sound get a new PulseAudio object
 * per call. When a clipboard, selection or desktop cannot start, its function logs through
 * log_unavailable and returns null.
 */
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/accessibility.h"
#include "platform/keys.h"
#include "platform/linux/atspi.h"
#include "platform/linux/clipboard.h"
#include "platform/linux/desktop.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/pulse.h"
#include "platform/linux/x11.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/screens.h"
#include "platform/sound.h"
#include "platform/volume.h"
#include "platform/workspace.h"

namespace platform::linux_desktop {
std::optional<std::string> desktop_notice() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  bool has_display = display && *display;
  if (!has_display && wayland && *wayland) {
    return "this Wayland session gives no X11 access (DISPLAY is not set): hot keys, paste and the focused field "
           "need XWayland";
  }
  if (!has_display) return "no X11 display (DISPLAY is not set)";
  // Opened just to learn whether it works; the connection closes again on return.
  auto opened = open_display();
  if (!opened) return opened.error();
  return std::nullopt;
}

void log_unavailable(const std::string& what, const std::string& why) {
  static std::once_flag once;
  // One flag serves every caller, so only the first unavailable service is logged. A missing
  // display would otherwise repeat the same reason for each. The general notice, when there is
  // one, replaces the specific error.
  std::call_once(once, [&] {
    auto notice = desktop_notice();
    base::log_line(fmt::format("desktop: {} is not available: {}", what, notice.value_or(why)));
  });
}

template <>
std::shared_ptr<Pasteboard> service<Pasteboard>() {
  auto clipboard = X11Clipboard::start();
  if (!clipboard) {
    log_unavailable("the clipboard", clipboard.error());
    return nullptr;
  }
  return *clipboard;
}

std::shared_ptr<Pasteboard> primary_selection_service() {
  auto selection = X11Clipboard::start("PRIMARY");
  if (!selection) {
    log_unavailable("the primary selection", selection.error());
    return nullptr;
  }
  return *selection;
}

// One connection serves the workspace, the screens, the permissions and key posting.
std::shared_ptr<X11Desktop> shared_desktop() {
  static std::mutex mutex;
  static std::shared_ptr<X11Desktop> desktop;
  static bool tried = false;
  std::lock_guard lock(mutex);
  // The flag is set before the attempt, so a failure is remembered too: later calls get null
  // without trying or logging again.
  if (!tried) {
    tried = true;
    auto opened = X11Desktop::open();
    if (opened) {
      desktop = *opened;
    } else {
      log_unavailable("the X11 session", opened.error());
    }
  }
  return desktop;
}

template <>
std::shared_ptr<Workspace> service<Workspace>() { return shared_desktop(); }
template <>
std::shared_ptr<Screens> service<Screens>() { return shared_desktop(); }
template <>
std::shared_ptr<Permissions> service<Permissions>() { return shared_desktop(); }
template <>
std::shared_ptr<KeyPoster> service<KeyPoster>() { return shared_desktop(); }
template <>
std::shared_ptr<Accessibility> service<Accessibility>() {
  // The desktop passed in is null when the X11 session did not open; the object is created
  // regardless.
  return std::make_shared<AtspiAccessibility>(shared_desktop());
}
// Each call makes a separate object, and the record of the muted sink lives in it, so muting and
// unmuting should go through the same one.
template <>
std::shared_ptr<Volume> service<Volume>() { return std::make_shared<PulseVolume>(); }
template <>
std::shared_ptr<SoundPlayer> service<SoundPlayer>() { return std::make_shared<PulseSound>(); }

}  // namespace platform::linux_desktop
