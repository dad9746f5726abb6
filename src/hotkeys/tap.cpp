// The event-tap callback and thread, and the start of the hot keys.

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "bar_state/bar_state.h"
#include "base/log.h"
#include "clipboard/clipboard.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "hotkeys/shortcut.h"
#include "platform/desktop_keys.h"
#include "platform/permissions.h"
#include "runtime/shortcut_status.h"

namespace hotkeys {

using platform::TapEvent;
using platform::TapEventType;
using platform::TapVerdict;

namespace {

// The pause between two attempts to create the tap.
constexpr auto permission_retry = std::chrono::seconds(2);

// Stored once the tap exists, so the callback can switch it back on.
std::mutex tap_handle_mutex;
// Shared ownership lets a callback finish with its own copy even if the tap thread clears this
// handle meanwhile.
std::shared_ptr<platform::EventTap> tap_handle;

std::shared_ptr<platform::EventTap> stored_tap() {
  std::lock_guard lock(tap_handle_mutex);
  return tap_handle;
}

void store_tap(std::shared_ptr<platform::EventTap> tap) {
  std::lock_guard lock(tap_handle_mutex);
  tap_handle = std::move(tap);
}

// The taken-key status the bar shows (none when every chord is free), and the
// taken chords last logged ("polish=ctrl+alt+p").
std::mutex taken_mutex;
std::optional<std::string> shown_status;
std::set<std::string> logged_taken;

constexpr std::string_view kTakenWord = "taken";

// Quiet when the tap ends: no chord is taken or free then.
void show_taken(const std::vector<TakenChord>& taken, bool quiet = false) {
  std::set<std::string> now;
  for (const auto& t : taken) now.insert(std::string(t.setting) + "=" + t.text);
  std::optional<std::string> status;
  if (!taken.empty()) status = taken_chord_status(taken.front().text);
  std::lock_guard lock(taken_mutex);
  runtime::clear_shortcut_statuses(kTakenWord);
  for (const auto& t : taken) {
    runtime::set_shortcut_status(t.setting,
                                 runtime::ShortcutStatus{std::string(kTakenWord), "Taken by another program"});
  }
  for (const auto& t : taken) {
    if (logged_taken.contains(std::string(t.setting) + "=" + t.text)) continue;
    base::log_line(fmt::format("hooks: {} ({}) is taken by another program; that hot key is off", t.text, t.setting));
  }
  for (const auto& was : logged_taken) {
    if (quiet || now.contains(was)) continue;
    auto cut = was.find('=');
    base::log_line(fmt::format("hooks: {} ({}) is no longer taken", was.substr(cut + 1), was.substr(0, cut)));
  }
  logged_taken = std::move(now);
  if (status == shown_status) return;
  // Another source's notice (the relay's) is left alone.
  if (bar::bar_replace_status(shown_status, status)) shown_status = status;
}

// One change of the grabs at a time, so that they end as the last state asks;
// taken after the hot-key lock is let go, before the tap's connection.
std::mutex grab_mutex;
std::vector<platform::TapGrab> grabbed;  // what the tap was last given, less what it refused

std::vector<platform::TapGrab> grabs_for(const HookChords& c, bool esc) {
  std::vector<platform::TapGrab> out;
  auto add = [&](const Chord& chord) {
    for (const auto& g : chord_grabs(chord)) out.push_back(g);
  };
  add(c.hold_to_talk);
  add(c.hands_free);
  add(c.paste_last);
  add(c.copy_last);
  add(c.polish);
  if (c.hold_to_talk_mouse) add(*c.hold_to_talk_mouse);
  if (esc) out.push_back({.key = platform::Key::Escape, .any_modifiers = true});
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Under grab_mutex.
void give_grabs(platform::EventTap& tap, std::vector<platform::TapGrab> wanted) {
  if (wanted == grabbed) return;
  auto refused = tap.set_grabs(wanted);
  for (const auto& r : refused) {
    base::log_line(r.key == platform::Key::Escape ? "hooks: Esc is held by another program; it cannot cancel here"
                                                  : "hooks: a hot key was taken by another program meanwhile");
    std::erase(wanted, r);
  }
  grabbed = std::move(wanted);
}

// Every chord of the settings tried again; the state takes the ones the tap got.
void retry_grabs() {
  if (auto texts = with_hook_state([](HookState& s) { return s.texts; })) {
    auto chords = usable_chords(*texts);
    with_hook_state([&](HookState& s) {
      if (s.sender && s.texts == texts) s.chords = chords;
    });
  }
  sync_grabs();
}

TapVerdict verdict(bool swallow) { return swallow ? TapVerdict::Swallow : TapVerdict::Pass; }

TapVerdict on_key(const TapEvent& e) {
  bool down = e.type == TapEventType::KeyDown;
  bool own = e.user_data == clipboard::own_event_marker;
  // Comes before the name lookup, so keys without a name count as typing too. Events carrying the
  // program's own marker do not, or its own paste would look like the person typing.
  if (down && !own) notify_typing();
  auto name = key_name_for_code(e.keycode);
  if (!name || own) return TapVerdict::Pass;
  // A running capture comes before the on/off switch, so a shortcut can be recorded while the hot
  // keys are off, and the recorded key does not also fire one.
  if (capture_key(*name, down)) return TapVerdict::Swallow;
  if (!keys_on().load()) return TapVerdict::Pass;
  return verdict(match_hotkey(*name, down));
}

// Modifier events always reach the applications.
TapVerdict on_flags(const TapEvent& e) {
  auto mod = modifier_for_code(e.keycode);
  if (!mod || e.user_data == clipboard::own_event_marker) return TapVerdict::Pass;
  // A flags event does not say press or release. The direction is read from the flags: the
  // modifier's bit set means down, clear means up.
  bool down = platform::has_any(e.flags, mod->mask);
  if (down) notify_typing();
  // The capture takes the modifier away from the hot keys, though the event itself still passes.
  if (capture_key(mod->name, down)) return TapVerdict::Pass;
  if (!keys_on().load()) return TapVerdict::Pass;
  // The result is dropped on purpose: the matcher must follow the modifier's state, but a
  // swallowed modifier would leave applications with a wrong picture of it.
  match_hotkey(mod->name, down);
  return TapVerdict::Pass;
}

// Works like on_key for named mouse buttons, but a click does not count as typing.
TapVerdict on_other_mouse(const TapEvent& e) {
  auto name = mouse_button_name(e.button);
  if (!name) return TapVerdict::Pass;
  bool down = e.type == TapEventType::OtherMouseDown;
  if (capture_key(*name, down)) return TapVerdict::Swallow;
  if (!keys_on().load()) return TapVerdict::Pass;
  return verdict(match_hotkey(*name, down));
}

// The bar menu closes at a click anywhere but on what the bar draws.
void close_bar_menu_on_click_outside(const TapEvent& e) {
  if (!bar::bar_menu_open.load()) return;
  double scale = tap_scale();
  std::int64_t x = desktop::saturating_i32(e.x * scale);
  std::int64_t y = desktop::saturating_i32(e.y * scale);
  if (!bar::bar_draws_at(x, y)) bar::bar_menu_open.store(false);
}

// An exception leaving a thread's function would end the whole program. Here it is logged and just
// that thread stops.
template <typename F>
void guarded_thread(const char* what, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    base::log_line(fmt::format("{}: stopped: {}", what, e.what()));
  } catch (...) {
    base::log_line(fmt::format("{}: stopped", what));
  }
}

void add_chord(std::vector<platform::TapChord>& out, const char* action, const Chord& chord) {
  out.push_back({action, std::vector<std::string>(chord.begin(), chord.end())});
}

// The desktop learns the chords wherever it must bind them itself.
void publish_chords(const HookChords& c) {
  std::vector<platform::TapChord> chords;
  add_chord(chords, "hold_to_talk", c.hold_to_talk);
  // The mouse chord is the one that may be absent, and it is then left out of the list.
  if (c.hold_to_talk_mouse) add_chord(chords, "hold_to_talk_mouse", *c.hold_to_talk_mouse);
  add_chord(chords, "hands_free", c.hands_free);
  add_chord(chords, "paste_last", c.paste_last);
  add_chord(chords, "copy_last", c.copy_last);
  add_chord(chords, "polish", c.polish);
  if (auto service = platform::event_tap_service()) service->set_chords(chords);
}

}  // namespace

// Turns true when the tap has been created, shortly before it is switched on. The hub page gets
// this as "keys_ready".
bool event_tap_installed() { return stored_tap() != nullptr; }

TapVerdict tap_callback(const TapEvent& e) {
  switch (e.type) {
    case TapEventType::TapDisabledByTimeout:
    case TapEventType::TapDisabledByUserInput:
      if (auto tap = stored_tap()) tap->set_enabled(true);
      // Releases may have been missed while the tap was off.
      forget_held_keys();
      return TapVerdict::Pass;
    case TapEventType::LeftMouseDown:
    case TapEventType::RightMouseDown: close_bar_menu_on_click_outside(e); return TapVerdict::Pass;
    case TapEventType::KeyDown:
    case TapEventType::KeyUp:
    case TapEventType::FlagsChanged:
    case TapEventType::OtherMouseDown:
    case TapEventType::OtherMouseUp: {
      TapVerdict v = e.type == TapEventType::FlagsChanged                               ? on_flags(e)
                     : e.type == TapEventType::KeyDown || e.type == TapEventType::KeyUp ? on_key(e)
                                                                                        : on_other_mouse(e);
      // A dictation started or ended, or a capture timed out.
      sync_grabs();
      return v;
    }
  }
  return TapVerdict::Pass;
}

void notify_typing() {
  // Only while the auto-learn thread watches a paste; a failed send is ignored.
  if (!runtime::learn_watch().load(std::memory_order_relaxed)) return;
  if (auto* tx = runtime::learn_sender().get()) tx->send(runtime::TypingNotice{});
}

void event_tap_thread(std::stop_token stop, base::Clock& clock) {
  std::shared_ptr<platform::EventTap> tap;
  for (bool asked = false;; asked = true) {
    auto service = platform::event_tap_service();
    auto made = service->create_tap(platform::tap_event_mask, tap_callback);
    if (made) {
      tap = std::move(*made);
      break;
    }
    if (!asked) {
      base::log_line(fmt::format("hooks: the event tap needs {}; waiting for them", service->needs()));
      if (auto perms = platform::permissions()) {
        perms->request_listen_event_access();
        perms->request_post_event_access();
      }
    }
    if (!clock.sleep_for(permission_retry, stop)) return;
  }
  store_tap(tap);
  base::log_line("hooks installed: event tap on");
  // Only now can the tap tell which chords another program holds.
  tap->set_enabled(true);
  tap->on_holders_changed([] { retry_grabs(); });
  retry_grabs();
  tap->run(stop);
  store_tap(nullptr);
  {
    std::lock_guard lock(grab_mutex);
    grabbed.clear();
  }
  // Without a tap no chord is taken or Orvel's.
  show_taken({}, true);
}

ShortcutTexts shortcut_texts(const config::Config& cfg) {
  return {cfg.hold_to_talk, cfg.hold_to_talk_mouse, cfg.hands_free, cfg.paste_last, cfg.copy_last, cfg.polish};
}

HookChords chords_from_config(const config::Config& cfg) { return chords_from_texts(shortcut_texts(cfg)); }

// The desktop gets the chords as configured, including those another program holds.
void set_shortcuts(const config::Config& cfg) {
  auto texts = shortcut_texts(cfg);
  set_shortcut_texts(texts);
  publish_chords(chords_from_texts(texts));
}

HookChords usable_chords(const ShortcutTexts& texts) {
  auto chords = chords_from_texts(texts);
  auto tap = stored_tap();
  if (!tap) return chords;
  std::vector<TakenChord> taken;
  {
    // Every chord's grabs at once; sync_grabs then lets go of what the state
    // does not ask for (a taken chord's other keys, all of them while off).
    std::lock_guard lock(grab_mutex);
    auto all = grabs_for(chords, false);
    auto refused = tap->set_grabs(all);
    for (const auto& r : refused) std::erase(all, r);
    grabbed = std::move(all);
    taken =
        taken_chords(texts, [&](const platform::TapGrab& g) { return std::ranges::find(refused, g) != refused.end(); });
  }
  show_taken(taken);
  return without_taken(std::move(chords), taken);
}

void sync_grabs() {
  auto tap = stored_tap();
  if (!tap) return;
  std::lock_guard lock(grab_mutex);
  auto [chords, esc, off] = with_hook_state([](HookState& s) { return std::tuple{s.chords, s.active, !s.sender}; });
  off = off || !keys_on().load() || capture_open();
  give_grabs(*tap, off ? std::vector<platform::TapGrab>{} : grabs_for(chords, esc));
}

void retry_taken_keys() {
  bool shown = false;
  {
    std::lock_guard lock(taken_mutex);
    shown = shown_status.has_value();
  }
  if (shown) retry_grabs();
}

bool only_desktop_shortcut() {
  auto keys = platform::desktop_keys();
  return keys && keys->key_release_missing();
}

// Where no key reaches Orvel but the desktop's hands-free shortcut, the other
// rows say they cannot work here.
void mark_unavailable_chords() {
  constexpr std::string_view kUnavailableWord = "unavailable";
  runtime::clear_shortcut_statuses(kUnavailableWord);
  if (!only_desktop_shortcut()) return;
  for (std::string_view id : {"hold_to_talk", "hold_to_talk_mouse", "paste_last", "copy_last", "polish"}) {
    runtime::set_shortcut_status(id, runtime::ShortcutStatus{std::string(kUnavailableWord), "Not available here"});
  }
}

HookThreads start_hooks(runtime::HotkeySender sender, const config::Config& cfg) {
  mark_unavailable_chords();
  auto texts = shortcut_texts(cfg);
  fill_hook_state(std::move(sender), usable_chords(texts));
  with_hook_state([&](HookState& s) { s.texts = texts; });
  publish_chords(chords_from_texts(texts));
  auto frames = desktop::screen_frames();
  set_tap_scale(frames ? frames->scale : 1.0);
  HookThreads threads;
  threads.tap = std::jthread(
      [](std::stop_token stop) { guarded_thread("hooks", [&] { event_tap_thread(stop, base::system_clock()); }); });
  threads.guard = std::jthread([](std::stop_token stop) {
    bool force_keys = std::getenv("VESK_FORCE_KEYS") != nullptr;
    guarded_thread("key guard",
                   [&] { key_conflict_guard(stop, base::system_clock(), force_keys, running_dictation_app); });
  });
  return threads;
}

}  // namespace hotkeys
