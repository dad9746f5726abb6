/*
 * Posts key strokes as keysyms through a RemoteDesktop portal session that is set up on first
 * need. The first caller sends CreateSession, SelectDevices and Start in that order; Start's
 * answer comes later on the bus thread, settles `path` and wakes the waiting caller. `posting`
 * keeps strokes, and so the asking, to one thread at a time, while `mutex` guards the state shared
 * with the bus thread. Take `posting` before `mutex`.
 */
#include "platform/wayland/portal_input.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/terminals.h"
#include "platform/wayland/keysym_stroke.h"
#include "platform/wayland/portal_bus.h"
#include "platform/wayland/session.h"
#include "platform/workspace.h"

namespace platform::wayland {
namespace {

using namespace std::chrono_literals;
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboard = 1;  // the portal's device type bit
constexpr auto kSetupBound = 10s;
// The first stroke waits this long for the person to answer the desktop's dialog.
constexpr auto kStartBound = 30s;

// The values in `more` may be floating: the builder takes them over. The result is floating too,
// so the g_variant_new call it goes into owns it.
GVariant* options_with(const char* token, std::initializer_list<std::pair<const char*, GVariant*>> more = {}) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token));
  for (const auto& [key, value] : more) g_variant_builder_add(&b, "{sv}", key, value);
  return g_variant_builder_end(&b);
}

void log_no_path() {
  static std::once_flag once;
  std::call_once(once, [] { base::log_line(std::string(kNoPasteLog)); });
}

}  // namespace

// `path` goes from NotAsked to Asking, then to Ready or Refused, and does not return to NotAsked,
// which is what limits the dialog to one per object.
struct PortalRemoteInput::Impl {
  mutable std::mutex mutex;
  std::condition_variable answered;
  Path path = Path::NotAsked;
  std::chrono::steady_clock::time_point asked_at{};
  std::unique_ptr<PortalBus> bus;
  std::string session;
  std::vector<std::uint32_t> held;
  std::mutex posting;  // one stroke at a time

  // Locks `mutex` itself, so call it without that lock. It runs on the asking thread and also on
  // the bus thread.
  void refuse(const std::string& why) {
    base::log_line(fmt::format("desktop: paste: the RemoteDesktop portal: {}", why));
    std::lock_guard lock(mutex);
    path = Path::Refused;
    answered.notify_all();
  }

  // Once per run: a session with the keyboard, started (the desktop's dialog).
  void ask() {
    {
      // Released before the portal calls: they can take seconds, and path() must stay readable
      // meanwhile.
      std::lock_guard lock(mutex);
      path = Path::Asking;
      asked_at = std::chrono::steady_clock::now();
    }
    // The bus stays local until a session has its keyboard selected, so an early return below
    // destroys it and ends a half-made session.
    auto connected = PortalBus::connect();
    if (!connected) return refuse(connected.error());
    auto& portal = **connected;
    std::string session_token = portal.token();
    auto made = portal.ask(
        kRemoteDesktop, "CreateSession",
        [&](const char* token) {
          return g_variant_new("(@a{sv})",
                               options_with(token, {{"session_handle_token", g_variant_new_string(session_token.c_str())}}));
        },
        kSetupBound);
    if (!made) return refuse(made.error());
    std::string handle;
    if (made->code == 0 && made->results) {
      Variant value(g_variant_lookup_value(made->results.get(), "session_handle", nullptr));
      // g_variant_get_string accepts just the string kinds, so the type is checked before the
      // handle is read.
      if (value && (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
                    g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
        handle = g_variant_get_string(value.get(), nullptr);
      }
    }
    // Covers a non-zero code, missing results and a handle of the wrong type alike.
    if (handle.empty()) return refuse("no session");
    auto devices = portal.ask(
        kRemoteDesktop, "SelectDevices",
        [&](const char* token) {
          return g_variant_new("(o@a{sv})", handle.c_str(), options_with(token, {{"types", g_variant_new_uint32(kKeyboard)}}));
        },
        kSetupBound);
    if (!devices) return refuse(devices.error());
    if (devices->code != 0) return refuse("the keyboard was refused");
    {
      // Stored before Start is sent, because the connection must outlive this call to receive the
      // answer. Moving the pointer leaves the bus object where it is.
      std::lock_guard lock(mutex);
      bus = std::move(*connected);
      session = handle;
    }
    // The answer may come after the first stroke gave up waiting: it serves the next one.
    auto started = bus->request(
        kRemoteDesktop, "Start",
        [&](const char* token) { return g_variant_new("(os@a{sv})", handle.c_str(), "", options_with(token)); },
        [this](PortalResponse r) {
          // Stays 0 unless the portal lists devices. The test is on one bit: 3 & 1 is 1 and
          // passes, 2 & 1 is 0 and counts as refused.
          std::uint32_t granted = 0;
          if (r.code == 0 && r.results) (void)g_variant_lookup(r.results.get(), "devices", "u", &granted);
          if (!(granted & kKeyboard)) {
            refuse(r.code == 0 ? "no keyboard was granted" : "remote input was refused");
            return;
          }
          base::log_line("desktop: paste by the RemoteDesktop portal");
          std::lock_guard lock(mutex);
          path = Path::Ready;
          answered.notify_all();
        });
    if (!started) refuse(started.error());
  }

  // Under `posting`: asks when not yet asked, then waits (within the first
  // stroke's bound) for the answer.
  bool ready() {
    bool ask_now = false;
    {
      // The lock ends before ask(), which takes it again. `posting` stops a second caller from
      // also seeing NotAsked.
      std::lock_guard lock(mutex);
      ask_now = path == Path::NotAsked;
    }
    if (ask_now) ask();
    return answered_ready();
  }

  bool answered_ready() {
    std::unique_lock lock(mutex);
    // The deadline counts from `asked_at`, not from this call: if setup took 4 s, 26 s remain for
    // the dialog, and a stroke 40 s after the asking does not wait. With NotAsked the condition
    // already holds, so it returns false at once.
    answered.wait_until(lock, asked_at + kStartBound, [&] { return path != Path::Asking; });
    if (path == Path::Refused) log_no_path();
    return path == Path::Ready;
  }

  // State 1 is a press and 0 a release. A failed call is logged and the stroke's remaining keysyms
  // still go out.
  void key(std::uint32_t sym, bool down) {
    auto sent = bus->call(kRemoteDesktop, "NotifyKeyboardKeysym",
                          g_variant_new("(o@a{sv}iu)", session.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                                        static_cast<gint32>(sym), down ? 1u : 0u));
    if (!sent) base::log_line(fmt::format("desktop: paste: {}", sent.error()));
  }
};

PortalRemoteInput::PortalRemoteInput() : impl_(std::make_unique<Impl>()) {}

PortalRemoteInput::~PortalRemoteInput() {
  std::unique_ptr<PortalBus> bus;
  std::string session;
  {
    // Held just for the move: the Start handler takes this mutex, so stopping its thread under the
    // lock could hang.
    std::lock_guard lock(impl_->mutex);
    bus = std::move(impl_->bus);
    session = impl_->session;
  }
  if (bus && !session.empty()) (void)bus->call("org.freedesktop.portal.Session", "Close", nullptr, session.c_str());
  // The bus thread (which may answer Start) stops before Impl goes.
  bus.reset();
}

PortalRemoteInput::Path PortalRemoteInput::path() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->path;
}

void PortalRemoteInput::post(const KeyEvent& event) {
  bool terminal = false;
  if (event.type == KeyEventType::KeyDown && has_any(event.flags, KeyFlags::Command)) {
    if (auto ws = workspace()) {
      auto front = ws->frontmost_application();
      terminal = front && front->localized_name && is_terminal_app(*front->localized_name);
    }
  }
  auto& s = *impl_;
  std::lock_guard posting(s.posting);
  // A key going down may open the dialog; other events just wait for an answer already asked for.
  if (!(event.type == KeyEventType::KeyDown ? s.ready() : s.answered_ready())) return;
  for (const auto& [sym, down] : stroke_keysyms(event, terminal, s.held)) s.key(sym, down);
}

bool PortalRemoteInput::has_key_path() {
  std::lock_guard posting(impl_->posting);
  return impl_->ready();
}

}  // namespace platform::wayland
