#include "platform/wayland/gnome_input.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/terminals.h"
#include "platform/wayland/keysym_stroke.h"
#include "platform/wayland/session.h"
#include "platform/workspace.h"

namespace platform::wayland {
namespace {

constexpr const char* kBusName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr int kCallTimeoutMs = 2000;
constexpr auto kSettle = std::chrono::milliseconds(150);
constexpr auto kIdle = std::chrono::milliseconds(800);  // a stroke's session ends this long after it
constexpr auto kHold = std::chrono::minutes(10);        // the longest a dictation keeps one waiting
constexpr std::uint32_t kShiftL = 0xffe1;

}  // namespace

struct GnomeRemoteInput::State {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::chrono::steady_clock::time_point stop_at{};  // when the idle session stops
  GDBusConnection* bus = nullptr;
  std::string session;                                 // object path of the running session; empty when none
  std::vector<std::uint32_t> held;                     // modifier keysyms pressed with the key
  bool wanted = false;                                 // a dictation asked for a session the closer opens
  std::chrono::steady_clock::time_point hold_until{};  // when the session it asked for may stop

  bool call(const std::string& path, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, path.c_str(), kSessionInterface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      base::log_line(fmt::format("desktop: GNOME remote input: {} failed: {}", method,
                                 error ? error->message : "no answer"));
      if (error) g_error_free(error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  bool open() {
    if (!bus) {
      // A connection of its own: closing it ends every session mutter holds for it.
      GError* error = nullptr;
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (address) {
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
      }
      if (!bus) {
        if (error) g_error_free(error);
        return false;
      }
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, "/org/gnome/Mutter/RemoteDesktop", kBusName,
                                                  "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      base::log_line(fmt::format("desktop: GNOME remote input: no session: {}", error ? error->message : "no answer"));
      if (error) g_error_free(error);
      return false;
    }
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    // path points into reply, so it is copied before the unref.
    std::string made = path ? path : "";
    g_variant_unref(reply);
    if (made.empty() || !call(made, "Start", nullptr)) return false;
    // Set after Start has succeeded, so a failure leaves it empty and the next key-down tries
    // again.
    session = made;
    // Drops the deadline of the former session; it has passed already and would let the idle
    // thread stop this session while its first key is still down.
    stop_at = {};
    // mutter drops the first event of a new session's keyboard: a Shift tap takes that place.
    std::this_thread::sleep_for(kSettle);
    key(kShiftL, true);
    key(kShiftL, false);
    std::this_thread::sleep_for(kSettle);
    static std::once_flag once;
    std::call_once(once, [] { base::log_line(std::string(kGnomePasteLog)); });
    return true;
  }

  void close() {
    if (session.empty()) return;
    // mutter handles a device's keys after the call returns; a stop at once loses them.
    std::this_thread::sleep_for(kSettle);
    (void)call(session, "Stop", nullptr);
    session.clear();
  }

  void key(std::uint32_t sym, bool down) {
    (void)call(session, "NotifyKeyboardKeysym", g_variant_new("(ub)", sym, down ? TRUE : FALSE));
  }

  void post(const KeyEvent& e, bool terminal) {
    auto strokes = stroke_keysyms(e, terminal, held);
    if (strokes.empty()) return;
    bool down = e.type == KeyEventType::KeyDown;
    // A key-up without a session has no key-down that reached mutter, so it opens nothing. The
    // held modifiers are forgotten, as there is no session to release them in.
    if (session.empty() && (!down || !open())) {
      held.clear();
      return;
    }
    for (const auto& [sym, pressed] : strokes) key(sym, pressed);
    if (down) return;
    // Strokes that follow at once (copy, then paste) share the session.
    stop_at = std::chrono::steady_clock::now() + kIdle;
    wake.notify_all();
  }

  void close_when_idle(std::stop_token stop) {
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      if (session.empty() && wanted) {
        // Opened here, off the dictation's start; a stroke meanwhile waits for it.
        wanted = false;
        if (open()) stop_at = hold_until;
        continue;
      }
      if (session.empty()) {
        wake.wait(lock, stop, [&] { return !session.empty() || wanted; });
        continue;
      }
      auto at = stop_at;
      if (at != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() >= at && held.empty()) {
        close();
        continue;
      }
      auto until = at == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() + kIdle : at;
      wake.wait_until(lock, stop, until, [&] { return stop_at != at; });
    }
  }
};

GnomeRemoteInput::GnomeRemoteInput() : state_(std::make_unique<State>()) {
  closer_ = std::jthread([s = state_.get()](std::stop_token stop) { s->close_when_idle(stop); });
}

GnomeRemoteInput::~GnomeRemoteInput() {
  // Assigning an empty thread asks the old one to stop and joins it. This has to come before the
  // lock: the thread needs the mutex to leave its wait, so joining it with the mutex held would
  // hang.
  closer_ = {};
  std::lock_guard lock(state_->mutex);
  state_->close();
  if (state_->bus) {
    g_dbus_connection_close_sync(state_->bus, nullptr, nullptr);
    g_object_unref(state_->bus);
  }
}

void GnomeRemoteInput::expect_paste(bool soon) {
  std::lock_guard lock(state_->mutex);
  auto now = std::chrono::steady_clock::now();
  auto& s = *state_;
  if (soon) {
    s.wanted = true;
    s.hold_until = now + kHold;
    if (!s.session.empty()) s.stop_at = s.hold_until;
  } else {
    s.wanted = false;
    s.hold_until = now + kIdle;
    if (!s.session.empty() && (s.stop_at == std::chrono::steady_clock::time_point{} || s.stop_at > s.hold_until)) {
      s.stop_at = s.hold_until;
    }
  }
  s.wake.notify_all();
}

void GnomeRemoteInput::post(const KeyEvent& event) {
  bool terminal = false;
  // The front app matters for a Command key-down alone; other events pass false. It is looked up
  // before the lock, so a slow answer does not hold up the idle thread.
  if (event.type == KeyEventType::KeyDown && has_any(event.flags, KeyFlags::Command)) {
    if (auto ws = workspace()) {
      auto front = ws->frontmost_application();
      terminal = front && front->localized_name && is_terminal_app(*front->localized_name);
    }
  }
  std::lock_guard lock(state_->mutex);
  state_->post(event, terminal);
}

}  // namespace platform::wayland
