#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "base/unicode.h"
#include "platform/backend.h"
#include "platform/event_tap.h"
#include "platform/linux/atspi.h"
#include "platform/linux/desktop.h"
#include "platform/linux/desktop_entries.h"
#include "platform/linux/event_tap.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/pulse.h"
#include "platform/linux/x11.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/screens.h"
#include "platform/sound.h"
#include "platform/volume.h"
#include "platform/wayland/client.h"
#include "platform/wayland/data_control.h"
#include "platform/wayland/evdev.h"
#include "platform/wayland/foreign_toplevel.h"
#include "platform/wayland/gnome_input.h"
#include "platform/wayland/kept_clipboard.h"
#include "platform/wayland/mutter_clipboard.h"
#include "platform/wayland/portal_input.h"
#include "platform/wayland/portal_names.h"
#include "platform/wayland/portal_shortcuts.h"
#include "platform/wayland/sway.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/wayland/wayland_desktop.h"
#include "platform/workspace.h"

namespace platform::wayland {
namespace {

// A variable set to nothing counts as not set.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Any failure gives an empty set, which the plan reads as no names on the bus.
std::set<std::string, std::less<>> session_bus_names() {
  std::set<std::string, std::less<>> out;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return out;
  }
  // Waits at most 1000 ms. The expected reply type is named, so the unpacking below can rely on
  // its shape.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (reply) {
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(names, "&s", &name)) out.insert(name);
    // The names are borrowed from `reply`. The set has copied them by now, so both can go.
    g_variant_iter_free(names);
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  // Drops just the reference taken above; GLib shares the session connection within the process.
  g_object_unref(bus);
  return out;
}

// Tries a real open, since that also reflects access lists and group rights. One device that opens
// is enough.
bool input_readable() {
  std::error_code ec;
  // With the error code given, a missing or closed directory ends the loop at once instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/input", ec)) {
    if (!entry.path().filename().string().starts_with("event")) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

SessionFacts gather_facts() {
  SessionFacts f;
  f.wayland = env_set("WAYLAND_DISPLAY");
  f.x11 = env_set("DISPLAY");
  f.sway = env_set("SWAYSOCK");
  if (auto globals = list_globals()) f.globals = std::move(*globals);
  f.bus_names = session_bus_names();
  f.input_readable = input_readable();
  // Only where KWin runs: asking starts the portal.
  if (f.bus_names.contains(kKWin))
    f.portal_interfaces = portal_interfaces({kPortalGlobalShortcuts, kPortalRemoteDesktop});
  return f;
}

// The flag belongs to the caller, so separate messages do not silence each other.
void log_once(std::once_flag& once, std::string_view line) {
  std::call_once(once, [&] { base::log_line(std::string(line)); });
}

std::shared_ptr<linux_desktop::X11Desktop> xwayland_desktop() {
  static std::mutex mutex;
  static std::shared_ptr<linux_desktop::X11Desktop> desktop;
  static bool tried = false;
  std::lock_guard lock(mutex);
  // One attempt per run: a failed open is remembered and later calls return null. Without DISPLAY
  // no attempt is counted.
  if (!tried && env_set("DISPLAY")) {
    tried = true;
    if (auto opened = linux_desktop::X11Desktop::open()) desktop = *opened;
  }
  return desktop;
}

// Set while the desktop's shortcut dialog waits for the person.
std::atomic<bool> dialog_open{false};
std::mutex dialog_mutex;  // one change told at a time, in order

std::shared_ptr<SwayDesktop> sway_desktop() {
  // The socket path is read on the first call and kept; later callers share this object.
  static auto desktop = std::make_shared<SwayDesktop>(env_text("SWAYSOCK"));
  return desktop;
}

// The focused app where the compositor names none to other clients: the
// XWayland window the X11 root calls active, else the AT-SPI application whose
// window is ACTIVE.
class AtspiWorkspace final : public Workspace {
 public:
  std::optional<std::string> desktop_name(std::string_view key) override {
    return linux_desktop::desktop_entry_name(key);
  }
  std::optional<RunningApp> frontmost_application() override {
    if (auto x = xwayland_desktop()) {
      if (auto app = x->frontmost_application(); app && app->pid > 0) return app;
    }
    auto frame = linux_desktop::active_frame();
    if (!frame) return std::nullopt;
    RunningApp app;
    app.pid = frame->pid;
    auto name = linux_desktop::process_name(frame->pid);
    if (!name && !frame->app_name.empty()) name = frame->app_name;
    if (name) app.localized_name = base::to_lower(*name);
    return app;
  }
  bool activate(std::int64_t pid) override {
    if (auto x = xwayland_desktop(); x && x->activate(pid)) return true;
    static std::once_flag once;
    log_once(once, "desktop: this Wayland desktop lets no app bring another to the front");
    return false;
  }
  base::Result<void> open(const std::string& target) override { return open_with_desktop(target); }
};

std::shared_ptr<ForeignToplevelWorkspace> toplevels() {
  static std::mutex mutex;
  static std::shared_ptr<ForeignToplevelWorkspace> list;
  static bool tried = false;
  std::lock_guard lock(mutex);
  if (!tried) {
    // Set before the start, so a failure is logged once and later calls return null without trying
    // again.
    tried = true;
    auto made = ForeignToplevelWorkspace::start();
    if (made) {
      list = *made;
    } else {
      base::log_line(fmt::format("desktop: the foreign-toplevel list failed: {}", made.error()));
    }
  }
  return list;
}

// Finds a window title by the means the plan uses for focus. Sway's answer is final; the others
// fall through to AT-SPI and then to XWayland.
std::optional<std::string> title_of(std::int64_t pid) {
  const auto& plan = session_plan();
  if (plan.focus == FocusService::SwayIpc) return sway_desktop()->window_title_of(pid);
  if (plan.focus == FocusService::ForeignToplevel) {
    if (auto list = toplevels()) {
      auto front = list->frontmost_application();
      auto active = list->active();
      // `active` carries the title and `front` the pid, so the title is used just when the front
      // application is the one asked about.
      if (front && active && front->pid == pid) return active->title;
    }
  }
  // The active frame's title belongs to one process, so it is skipped when the pid differs.
  if (auto frame = linux_desktop::active_frame(); frame && frame->pid == pid) return frame->title;
  if (auto x = xwayland_desktop()) return x->window_title_of(pid);
  return std::nullopt;
}

class WaylandPermissions final : public Permissions {
 public:
  bool accessibility_trusted() override { return linux_desktop::accessibility_bus_reachable(); }
  bool accessibility_enabled() override { return linux_desktop::accessibility_bus_enabled() == true; }
  bool can_enable_accessibility() override { return linux_desktop::accessibility_bus_enabled().has_value(); }
  bool enable_accessibility() override { return linux_desktop::enable_accessibility_bus(); }
  bool listen_event_access() override { return session_plan().hotkeys != HotkeyService::Missing; }
  bool request_listen_event_access() override { return listen_event_access(); }
  bool request_post_event_access() override { return session_plan().keys != KeyService::Missing; }
  std::optional<std::int64_t> microphone_authorization() override {
    // The desktop has no microphone permission of its own.
    return static_cast<std::int64_t>(MicAuthorization::Authorized);
  }
};

// Fails every create_tap with the session's reason, so the hot keys wait and say why.
class NoTapService final : public EventTapService {
 public:
  base::Result<std::unique_ptr<EventTap>> create_tap(std::uint64_t, TapCallback) override {
    return base::fail("this Wayland session gives apps no global keys");
  }
  KeyFlags modifier_flags_state() override { return KeyFlags::NoFlags; }
  std::string_view needs() const override { return words::kInputDevicesAccess; }
};

}  // namespace

const SessionPlan& session_plan() {
  // The first caller pays for the probing, and callers on other threads wait for it. Changes to
  // the environment after that have no effect on the plan. Nothing called in here may ask for
  // session_plan() again.
  static const SessionPlan plan = [] {
    auto p = plan_session(gather_facts());
    base::log_line(plan_log_line(p));
    return p;
  }();
  return plan;
}

// Reports the notice before and after the change. With no clipboard, opening the dialog goes from
// the clipboard notice to the dialog notice, and closing it goes back.
void shortcut_dialog_changed(bool open) {
  std::lock_guard lock(dialog_mutex);
  // Must be read before `dialog_open` is stored, or both notices would be the same.
  auto was = desktop_notice();
  dialog_open = open;
  platform::desktop_notice_changed(was, desktop_notice());
}

// An open shortcut dialog, and a missing clipboard (nothing Orvel does can work
// then), stand on the bar. A missing key path or key release shows when the
// person uses it: a standing notice would hide the bar's ready pill.
std::optional<std::string> desktop_notice() {
  // The dialog comes first because it waits for the person; the clipboard notice returns once it
  // closes.
  if (dialog_open) return std::string(kShortcutDialogBar);
  // A planned path that failed to start is no path either.
  if (session_plan().clipboard == ClipboardService::Missing || !pasteboard()) return std::string(kNoClipboardBar);
  return std::nullopt;
}

bool hold_to_talk_missing() { return key_release_missing(session_plan()); }

template <>
std::shared_ptr<Pasteboard> service<Pasteboard>() {
  static std::once_flag missing;
  switch (session_plan().clipboard) {
    case ClipboardService::DataControl: {
      auto clipboard = DataControlClipboard::start();
      if (clipboard) return std::make_shared<KeptClipboard>(*clipboard, ClipboardKeeper::WlCopy);
      base::log_line(fmt::format("desktop: data-control failed: {}", clipboard.error()));
      break;
    }
    case ClipboardService::X11:
      // XWayland's clipboard is mutter's: its keeper is GNOME's, not an X11 clipboard manager.
      if (auto x11 = linux_desktop::service<Pasteboard>()) {
        return std::make_shared<KeptClipboard>(x11, ClipboardKeeper::Gnome);
      }
      break;
    case ClipboardService::MutterSession: {
      auto clipboard = MutterClipboard::start();
      if (clipboard) return std::make_shared<KeptClipboard>(*clipboard, ClipboardKeeper::Gnome);
      base::log_line(fmt::format("desktop: the GNOME remote-desktop clipboard failed: {}", clipboard.error()));
      break;
    }
    case ClipboardService::Missing: break;
  }
  log_once(missing, kNoClipboardLog);
  return nullptr;
}

template <>
std::shared_ptr<KeyPoster> service<KeyPoster>() {
  static std::once_flag missing;
  switch (session_plan().keys) {
    case KeyService::VirtualKeyboard: {
      auto keyboard = VirtualKeyboard::start();
      if (keyboard) return *keyboard;
      base::log_line(fmt::format("desktop: the virtual keyboard failed: {}", keyboard.error()));
      break;
    }
    case KeyService::GnomeRemoteInput: return std::make_shared<GnomeRemoteInput>();
    case KeyService::PortalRemoteDesktop: return std::make_shared<PortalRemoteInput>();
    case KeyService::Missing: break;
  }
  log_once(missing, kNoPasteLog);
  return nullptr;
}

std::shared_ptr<Workspace> atspi_workspace() { return std::make_shared<AtspiWorkspace>(); }

// If the toplevel list did not start, the result is null; AT-SPI is used just when the plan names
// it.
template <>
std::shared_ptr<Workspace> service<Workspace>() {
  switch (session_plan().focus) {
    case FocusService::SwayIpc: return sway_desktop();
    case FocusService::ForeignToplevel:
      if (auto list = toplevels()) return list;
      break;
    case FocusService::Atspi: return atspi_workspace();
    case FocusService::Missing: break;
  }
  static std::once_flag missing;
  log_once(missing, kNoFocusLog);
  return nullptr;
}

template <>
std::shared_ptr<Screens> service<Screens>() {
  // Sway describes its own outputs. Elsewhere the screens come from XWayland, which gives null
  // when there is no X desktop.
  if (session_plan().family == Family::Sway) return sway_desktop();
  return xwayland_desktop();
}

template <>
std::shared_ptr<Permissions> service<Permissions>() {
  return std::make_shared<WaylandPermissions>();
}

template <>
std::shared_ptr<Accessibility> service<Accessibility>() {
  // libatspi ends the process on its first call when there is no bus.
  if (!linux_desktop::accessibility_bus_reachable()) {
    base::log_line("desktop: the focused field is not read: no accessibility bus answers");
    return nullptr;
  }
  // Takes title_of as its source, so window titles follow the session's focus service.
  return std::make_shared<linux_desktop::AtspiAccessibility>(linux_desktop::WindowTitleSource(&title_of));
}

template <>
std::shared_ptr<Volume> service<Volume>() {
  return linux_desktop::service<Volume>();
}
template <>
std::shared_ptr<SoundPlayer> service<SoundPlayer>() {
  return linux_desktop::service<SoundPlayer>();
}

// Unlike the clipboard and key services this does not return null: with no hot-key path it gives a
// service whose create_tap fails with a reason.
template <>
std::shared_ptr<EventTapService> service<EventTapService>() {
  const auto& plan = session_plan();
  if (plan.hotkeys == HotkeyService::SwayBindings) {
    std::string socket = env_text("SWAYSOCK");
    // The state file sits beside the socket: for /run/user/1000/sway.sock it is made in
    // /run/user/1000.
    auto state = std::filesystem::path(socket).parent_path() / "orvel-sway-bindings";
    return std::make_shared<SwayTapService>(socket, state.string());
  }
  if (plan.hotkeys == HotkeyService::PortalShortcuts) {
    // Waiting puts the dialog notice up; Bound, Refused and Unbound take it down.
    return std::make_shared<PortalShortcutService>(
        [](ShortcutState state) { shortcut_dialog_changed(state == ShortcutState::Waiting); });
  }
  if (plan.hotkeys == HotkeyService::Evdev) return std::make_shared<EvdevTapService>();
  static std::once_flag missing;
  log_once(missing, plan.family == Family::Gnome ? kGnomeNoReleaseLog : kNoHotkeysLog);
  return std::make_shared<NoTapService>();
}

}  // namespace platform::wayland
