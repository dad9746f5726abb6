/*
 * Binds hot-key chords through the GlobalShortcuts portal and turns its signals into tap events.
 * create_tap connects, makes a session, binds the stored chords and hands out the tap; set_chords
 * binds again on a live session. Handlers on the bus thread change state and fill `queue` under
 * `mutex`, and the tap's run() drains the queue on its own thread. Each bind raises `generation`,
 * so answers to earlier ones are dropped. The state listener is told through tell(), which must be
 * called without `mutex`.
 */
#include "platform/wayland/portal_shortcuts.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/keys.h"
#include "platform/wayland/portal_bus.h"
#include "platform/wayland/session.h"
#include "platform/wayland/sway.h"

namespace platform::wayland {
namespace {

using namespace std::chrono_literals;
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr auto kSessionBound = 10s;
// A desktop that remembers the shortcuts answers at once: no dialog notice for that.
constexpr auto kDialogGrace = 500ms;

struct TriggerModifier {
  std::string_view name;
  std::string_view trigger;
};
// The order here is the order in the trigger text, whatever order the setting names the modifiers
// in.
constexpr TriggerModifier kTriggerModifiers[] = {
    {"ctrl", "CTRL"}, {"shift", "SHIFT"}, {"alt", "ALT"}, {"windows", "LOGO"}};

constexpr std::pair<std::string_view, std::string_view> kDescriptions[] = {
    {"hold_to_talk", "Hold to talk"},
    {"hold_to_talk_mouse", "Hold to talk (mouse)"},
    {"hands_free", "Hands-free"},
    {"paste_last", "Paste last dictation"},
    {"copy_last", "Copy last dictation"},
    {"polish", "Polish selected text"},
};

// An action without an entry is shown by its own id.
std::string description_of(const std::string& action) {
  for (const auto& [id, text] : kDescriptions) {
    if (id == action) return std::string(text);
  }
  return action;
}

// Rows that carry a modifier flag are passed over, and an empty name matches no row. Returns null
// when nothing fits.
const KeyRow* key_named(std::string_view name) {
  for (const auto& row : kKeyRows) {
    if (!name.empty() && row.hotkey_name == name && row.modifier == KeyFlags::NoFlags) return &row;
  }
  return nullptr;
}

// No value for a null dictionary, a missing key or a value that is not text, so callers need no
// checks of their own.
std::optional<std::string> text_of(GVariant* dict, const char* key) {
  if (!dict) return std::nullopt;
  Variant value(g_variant_lookup_value(dict, key, nullptr));
  if (!value) return std::nullopt;
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    return std::nullopt;
  }
  return std::string(g_variant_get_string(value.get(), nullptr));
}

// (id, trigger text the desktop shows) of an a(sa{sv}) shortcut list.
std::vector<std::pair<std::string, std::string>> shortcut_list(GVariant* results) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!results) return out;
  // The lookup names the type, so an entry of another shape comes back null and gives an empty
  // list.
  Variant list(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
  if (!list) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, list.get());
  const gchar* id = nullptr;
  GVariant* info = nullptr;
  // `id` is borrowed from the list and must not be freed, while `info` is a new reference that
  // each turn has to drop.
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &info)) {
    out.emplace_back(id, text_of(info, "trigger_description").value_or(""));
    g_variant_unref(info);
  }
  return out;
}

// Pass `session_token` just for CreateSession. The result is floating and belongs to the
// g_variant_new call that takes it.
GVariant* options_with(const char* token, const char* session_token = nullptr) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token));
  if (session_token) g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(session_token));
  return g_variant_builder_end(&b);
}

}  // namespace

// Sorts the names into modifiers and one main key. {"windows", "f9", "ctrl"} collects two
// modifiers and F9, then comes out as "CTRL+LOGO+F9". A second main key fails, even the same one
// again.
base::Result<std::string> portal_trigger(const std::vector<std::string>& keys) {
  std::vector<std::string_view> modifiers;
  std::optional<std::string> main;
  for (const auto& name : keys) {
    if (std::any_of(std::begin(kTriggerModifiers), std::end(kTriggerModifiers),
                    [&](const auto& m) { return m.name == name; })) {
      modifiers.push_back(name);
      continue;
    }
    // Tested ahead of the key table so that a mouse button gets its own reason rather than "no
    // key".
    if (name.starts_with("mouse")) return base::fail("the desktop's shortcut portal takes no mouse buttons");
    const auto* row = key_named(name);
    if (!row) return base::fail("the desktop's shortcut portal has no key for \"{}\"", name);
    if (main) return base::fail("the desktop's shortcut portal binds one key with modifiers, not {} and {}", *main, row->keysym);
    main = std::string(row->keysym);
  }
  if (!main) return base::fail("the desktop's shortcut portal takes no chord of modifiers alone");
  std::string trigger;
  // Walking the table instead of `modifiers` fixes the order and writes a modifier named twice
  // just once. bind() relies on this when it compares triggers as text.
  for (const auto& m : kTriggerModifiers) {
    if (std::find(modifiers.begin(), modifiers.end(), m.name) == modifiers.end()) continue;
    trigger += m.trigger;
    trigger += '+';
  }
  return trigger + *main;
}

// Held by shared pointers so that bus handlers can keep weak ones. `mutex` guards the chords, the
// bus, the session, the bind state and the queue; `enabled` is atomic so that the tap can switch
// it without the lock.
struct PortalShortcutService::Impl : std::enable_shared_from_this<Impl> {
  std::function<void(ShortcutState)> on_state;
  mutable std::mutex mutex;
  std::condition_variable_any wake;
  std::vector<TapChord> chords;
  std::unique_ptr<PortalBus> bus;  // while a tap lives
  std::string session;
  ShortcutState state = ShortcutState::Unbound;
  std::uint64_t generation = 0;  // of the latest bind; older answers are stale
  bool announced = false;        // the wait was told for this bind
  bool wait_logged = false;
  std::chrono::steady_clock::time_point waiting_since{};
  std::deque<TapEvent> queue;  // for the tap's thread
  // By shortcut id: whether the last signal taken was a press.
  std::map<std::string, bool> down;
  std::vector<std::pair<std::string, std::string>> listed;
  std::atomic<bool> enabled{true};

  // Call under the lock. Empty for an action that has no chord now.
  std::vector<std::string> keys_of(const std::string& action) const {
    for (const auto& c : chords) {
      if (c.action == action) return c.keys;
    }
    return {};
  }

  // Outside the lock. The state is read under one telling lock, so the
  // listener always ends on the latest state whichever thread tells last.
  std::mutex telling;
  // The listener runs with `telling` held and `mutex` free: it may call state(), but must not do
  // anything that tells again on the same thread.
  void tell() {
    if (!on_state) return;
    std::lock_guard order(telling);
    ShortcutState now;
    {
      std::lock_guard lock(mutex);
      now = state;
    }
    on_state(now);
  }

  // On the bus thread.
  void on_signal(std::string_view interface, std::string_view member, GVariant* params) {
    if (interface != kShortcuts || (member != "Activated" && member != "Deactivated")) return;
    // The children are read by fixed types below, so the whole tuple is checked first. The strings
    // taken from it are borrowed and last as long as `params`.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* from = nullptr;
    const gchar* id = nullptr;
    g_variant_get_child(params, 0, "&o", &from);
    g_variant_get_child(params, 1, "&s", &id);
    bool press = member == "Activated";
    std::lock_guard lock(mutex);
    // Until create_tap has stored the session handle this is empty, so a signal that comes early
    // is dropped too.
    if (!enabled || session != from) return;
    auto keys = keys_of(id);
    if (keys.empty()) return;
    // A new id starts as not held, so a release that had no press before it is also dropped just
    // below.
    bool& held = down[id];
    // A second press before the release is a repeat.
    if (held == press) return;
    held = press;
    for (const auto& e : chord_tap_events(keys, press)) queue.push_back(e);
    wake.notify_all();
  }

  // Under the lock, with a session: sends the chords; the answer comes later.
  // True when the state changed at once (the request failed): tell it after the lock.
  bool bind() {
    // A chord that gives no trigger is logged and left out, and the others are still bound. A
    // chord made of one empty name is left out without a log line.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    std::vector<std::string> triggers;
    for (const auto& chord : chords) {
      auto trigger = portal_trigger(chord.keys);
      if (!trigger) {
        if (!(chord.keys.size() == 1 && chord.keys.front().empty())) {
          base::log_line(fmt::format("hooks: {} is not bound: {}", chord.action, trigger.error()));
        }
        continue;
      }
      // Two settings on one chord: the first keeps it, as the matcher's order does.
      if (std::find(triggers.begin(), triggers.end(), *trigger) != triggers.end()) continue;
      // The triggers are compared in their final form, so {"ctrl", "alt", "f9"} and {"alt",
      // "ctrl", "f9"} count as the same chord.
      triggers.push_back(*trigger);
      GVariantBuilder info;
      g_variant_builder_init(&info, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&info, "{sv}", "description", g_variant_new_string(description_of(chord.action).c_str()));
      g_variant_builder_add(&info, "{sv}", "preferred_trigger", g_variant_new_string(trigger->c_str()));
      g_variant_builder_add(&list, "(s@a{sv})", chord.action.c_str(), g_variant_builder_end(&info));
    }
    // Takes hold of the floating list so that it lives until the request is built, and is released
    // on the early return as well.
    Variant shortcuts(g_variant_builder_end(&list));
    if (triggers.empty()) {
      base::log_line("hooks: no chord the desktop's shortcut portal can bind");
      return false;
    }
    // Raised before sending: if bind 3 is still unanswered when bind 4 goes out, the answer to 3
    // no longer matches. The new answer cannot be handled early, since its handler waits for the
    // lock held here.
    std::uint64_t made = ++generation;
    state = ShortcutState::Waiting;
    announced = false;
    waiting_since = std::chrono::steady_clock::now();
    // The new bind starts with no chord held, so its first Activated counts as a press.
    down.clear();
    wake.notify_all();
    // The bus keeps this handler and Impl owns the bus, so a shared pointer here would keep both
    // alive.
    std::weak_ptr<Impl> weak = weak_from_this();
    auto sent = bus->request(
        kShortcuts, "BindShortcuts",
        [&](const char* token) {
          return g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), shortcuts.get(), "", options_with(token));
        },
        [weak, made](PortalResponse r) {
          if (auto self = weak.lock()) self->bound_answer(made, std::move(r));
        });
    if (!sent) {
      base::log_line(fmt::format("desktop: hot keys: {}", sent.error()));
      state = ShortcutState::Refused;
      return true;
    }
    return false;
  }

  // On the bus thread.
  void bound_answer(std::uint64_t made, PortalResponse r) {
    {
      std::lock_guard lock(mutex);
      // end() takes the bus away, and list_bound below needs one.
      if (made != generation || !bus) return;
      // Any code but 0 counts as refused, including a request that ended without the person's
      // choice.
      state = r.code == 0 ? ShortcutState::Bound : ShortcutState::Refused;
      wake.notify_all();
      if (state == ShortcutState::Refused) {
        base::log_line("desktop: hot keys: the shortcut dialog was refused; no hot keys until a shortcut changes");
      } else {
        list_bound(made);
      }
    }
    tell();
  }

  // Under the lock: what the desktop really bound (the person may change a
  // trigger in its dialog, or leave one out).
  void list_bound(std::uint64_t made) {
    // Uses request() and not ask(): this runs on the bus thread, which would wait for an answer
    // that it has to deliver itself.
    std::weak_ptr<Impl> weak = weak_from_this();
    auto sent = bus->request(
        kShortcuts, "ListShortcuts",
        [&](const char* token) { return g_variant_new("(o@a{sv})", session.c_str(), options_with(token)); },
        [weak, made](PortalResponse r) {
          auto self = weak.lock();
          if (!self || r.code != 0) return;
          auto items = shortcut_list(r.results.get());
          std::string line;
          // Items ("polish", "Alt+P") and ("copy_last", "") give "polish (Alt+P), copy_last ()".
          for (const auto& [id, trigger] : items) line += fmt::format("{}{} ({})", line.empty() ? "" : ", ", id, trigger);
          std::lock_guard lock(self->mutex);
          if (made != self->generation) return;
          self->listed = std::move(items);
          base::log_line(fmt::format("desktop: hot keys bound by the desktop: {}", line.empty() ? "none" : line));
          self->wake.notify_all();
        });
    // The shortcuts stay Bound; just the list of triggers is not refreshed.
    if (!sent) base::log_line(fmt::format("desktop: hot keys: {}", sent.error()));
  }

  // Called when the tap goes and again when the service goes. A second call finds no bus, no
  // session and no wait to take back, so it does nothing more.
  void end() {
    std::unique_ptr<PortalBus> closing;
    std::string closed;
    bool was_told = false;
    {
      std::lock_guard lock(mutex);
      // Read before the state is overwritten: a listener that heard Waiting must also hear that
      // the wait is over.
      was_told = state == ShortcutState::Waiting && announced;
      closing = std::move(bus);
      closed = std::exchange(session, "");
      state = ShortcutState::Unbound;
      // Makes the answers still on their way stale.
      ++generation;
      queue.clear();
      down.clear();
    }
    if (closing && !closed.empty()) {
      (void)closing->call("org.freedesktop.portal.Session", "Close", nullptr, closed.c_str());
    }
    // The bus thread stops here, outside the lock its handlers take.
    closing.reset();
    if (was_told) tell();
  }
};

namespace {

// Shares Impl with the service, so it may outlive it. Its end closes the portal session, after
// which create_tap can serve a new tap.
class PortalTap final : public EventTap {
 public:
  PortalTap(std::shared_ptr<PortalShortcutService::Impl> impl, TapCallback callback)
      : impl_(std::move(impl)), callback_(std::move(callback)) {}
  ~PortalTap() override { impl_->end(); }

  // Stops new signals from being queued; events already in the queue are still delivered.
  void set_enabled(bool on) override { impl_->enabled = on; }

  void run(std::stop_token stop) override {
    auto& s = *impl_;
    // Held through the loop except while the listener or the callback runs.
    std::unique_lock lock(s.mutex);
    while (!stop.stop_requested()) {
      bool must_announce = s.state == ShortcutState::Waiting && !s.announced;
      auto ready = [&] {
        return !s.queue.empty() || (s.state == ShortcutState::Waiting && !s.announced &&
                                    std::chrono::steady_clock::now() >= s.waiting_since + kDialogGrace);
      };
      if (must_announce) {
        // The deadline is 500 ms after the bind. An answer at 120 ms leaves nothing to announce;
        // one at 700 ms comes after the listener has heard Waiting.
        s.wake.wait_until(lock, stop, s.waiting_since + kDialogGrace, ready);
      } else {
        s.wake.wait(lock, stop, ready);
      }
      if (stop.stop_requested()) break;
      if (s.state == ShortcutState::Waiting && !s.announced &&
          std::chrono::steady_clock::now() >= s.waiting_since + kDialogGrace) {
        // Set before unlocking, so one bind is announced once; the next bind() clears it.
        // `wait_logged` is not cleared, which keeps the log to one line.
        s.announced = true;
        if (!s.wait_logged) base::log_line(std::string(kShortcutDialogLog));
        s.wait_logged = true;
        lock.unlock();
        s.tell();
        lock.lock();
        // The state may have changed while unlocked, so it is looked at afresh; queued events wait
        // for the next turn.
        continue;
      }
      // Takes the whole queue in one step, so callbacks run in order without the lock while the
      // bus thread goes on adding.
      auto events = std::exchange(s.queue, {});
      lock.unlock();
      for (const auto& e : events) callback_(e);
      lock.lock();
    }
  }

 private:
  std::shared_ptr<PortalShortcutService::Impl> impl_;
  TapCallback callback_;
};

}  // namespace

PortalShortcutService::PortalShortcutService(std::function<void(ShortcutState)> on_state)
    : impl_(std::make_shared<Impl>()) {
  impl_->on_state = std::move(on_state);
}

// A tap may still hold Impl, so the session is ended here rather than with the last reference.
PortalShortcutService::~PortalShortcutService() { impl_->end(); }

void PortalShortcutService::set_chords(const std::vector<TapChord>& chords) {
  bool changed = false;
  {
    std::lock_guard lock(impl_->mutex);
    // Kept even with no session yet: create_tap binds whatever was set last.
    impl_->chords = chords;
    if (impl_->bus && !impl_->session.empty()) changed = impl_->bind();
  }
  if (changed) impl_->tell();
}

base::Result<std::unique_ptr<EventTap>> PortalShortcutService::create_tap(std::uint64_t, TapCallback callback) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->bus) return base::fail("the desktop's shortcut portal already serves a tap");
  }
  std::weak_ptr<Impl> weak = impl_;
  // Impl will own this bus, so the handler holds it weakly.
  auto bus = TRY(PortalBus::connect([weak](std::string_view interface, std::string_view member, GVariant* params) {
    if (auto self = weak.lock()) self->on_signal(interface, member, params);
  }));
  std::string session_token = bus->token();
  // Done without the lock, as it can wait up to the bound. On failure the local bus goes and
  // closes its connection.
  auto made = TRY(bus->ask(
      kShortcuts, "CreateSession",
      [&](const char* token) { return g_variant_new("(@a{sv})", options_with(token, session_token.c_str())); },
      kSessionBound));
  auto session = text_of(made.results.get(), "session_handle");
  if (made.code != 0 || !session) return base::fail("the desktop's shortcut portal gave no session");
  bool changed = false;
  {
    std::lock_guard lock(impl_->mutex);
    // bind() uses both the bus and the session, so they are stored first.
    impl_->bus = std::move(bus);
    impl_->session = *session;
    impl_->enabled = true;
    changed = impl_->bind();
  }
  if (changed) impl_->tell();
  // Handed out even when the bind was refused, so that a later set_chords can try again on the
  // same session.
  return std::unique_ptr<EventTap>(new PortalTap(impl_, std::move(callback)));
}

ShortcutState PortalShortcutService::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

// Empty before the first ListShortcuts answer. A new bind keeps the former list until its own
// answer arrives.
std::vector<std::pair<std::string, std::string>> PortalShortcutService::bound() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->listed;
}

}  // namespace platform::wayland
