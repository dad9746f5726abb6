// The chord matcher over the held keys, and the process-wide hot-key state.

#include <algorithm>

#include "hotkeys/hotkeys.h"

namespace hotkeys {

using runtime::HotkeyAction;

namespace {

bool contains(const Chord& chord, std::string_view name) { return chord.find(name) != chord.end(); }

// Compares the whole held set, so a chord fires only when its last key goes down with nothing else
// held. A hold chord "ctrl+windows" would start before Space could complete "ctrl+windows+space";
// validate_shortcut refuses such pairs. If two chords are equal, the earlier test wins.
std::optional<HotkeyAction> start_chord(HookState& s) {
  struct Candidate {
    const Chord* chord;
    bool hands_free;
  };
  const Candidate candidates[] = {
      {&s.chords.hold_to_talk, false},
      {&s.chords.hands_free, true},
      {s.chords.hold_to_talk_mouse ? &*s.chords.hold_to_talk_mouse : nullptr, false},
  };
  for (const auto& c : candidates) {
    if (!c.chord || *c.chord != s.held) continue;
    s.active = true;
    s.hands_free_mode = c.hands_free;
    // Kept as a copy because key_up and the repeat tests must know which of the chords started
    // this dictation.
    s.active_chord = *c.chord;
    return HotkeyAction::Start;
  }
  // These actions leave active unset, so the next press is matched as idle again.
  if (s.held == s.chords.paste_last) return HotkeyAction::PasteLast;
  if (s.held == s.chords.copy_last) return HotkeyAction::CopyLast;
  if (s.held == s.chords.polish) return HotkeyAction::Polish;
  return std::nullopt;
}

// Covers the hold chords too, so any chord that can start a dictation also ends a hands-free one.
bool held_is_dictation_chord(const HookState& s) {
  return s.held == s.chords.hands_free || s.held == s.chords.hold_to_talk ||
         (s.chords.hold_to_talk_mouse && s.held == *s.chords.hold_to_talk_mouse);
}

MatchOutcome key_down_idle(HookState& s, const std::string& name, bool repeat) {
  // A repeat leaves the held set as it was, so without this a held paste chord would paste again
  // at each repeat.
  if (repeat) return {};
  auto action = start_chord(s);
  if (!action) return {};
  // Only the key that completed the chord is swallowed. For "ctrl+space" the press of Ctrl already
  // went through, so its release must too, while the release of Space is consumed.
  s.swallowed.insert(name);
  return {true, action};
}

MatchOutcome key_down_active(HookState& s, const std::string& name, bool repeat) {
  if (name == "esc") {
    s.active = false;
    // On a repeat, Esc was already down, and its first press settled who gets the release.
    if (!repeat) s.swallowed.insert(name);
    return {true, HotkeyAction::Cancel};
  }
  // The press that started the dictation repeats with the same held set; without the repeat test,
  // holding the chord a little long would end the dictation at once.
  if (held_is_dictation_chord(s) && s.hands_free_mode && !repeat) {
    s.active = false;
    s.swallowed.insert(name);
    return {true, HotkeyAction::Stop};
  }
  // The key repeat of the held chord never reaches the application, in either mode.
  if (!s.hands_free_mode) return {contains(s.active_chord, name), std::nullopt};
  // In hands-free mode the person may type: a fresh press, even of a key of the chord, reaches the
  // application.
  return {repeat && contains(s.active_chord, name), std::nullopt};
}

MatchOutcome key_up(HookState& s, const std::string& name) {
  s.held.erase(name);
  MatchOutcome out;
  // The first released key of a hold chord ends the dictation. Clearing active keeps the releases
  // of its other keys from sending Stop again.
  if (s.active && !s.hands_free_mode && contains(s.active_chord, name)) {
    s.active = false;
    out.action = HotkeyAction::Stop;
  }
  // erase returns how many names it removed, so a release is consumed exactly when its press was
  // recorded as swallowed.
  out.consumed = s.swallowed.erase(name) > 0;
  return out;
}

// Empties what a running dictation holds; answers whether one was active.
bool reset_dictation(HookState& s) {
  bool was_active = s.active;
  s.held.clear();
  s.swallowed.clear();
  s.active = false;
  return was_active;
}

void send(const HookState& s, HotkeyAction action) {
  if (s.sender) s.sender->send(action);  // a failed send (no controller) is ignored
}

struct ProcessHookState {
  std::mutex mutex;
  HookState state;
};

ProcessHookState& process_state() {
  static ProcessHookState p;
  return p;
}

// A lock of its own, so reading the scale does not wait for a key event being matched.
std::mutex tap_scale_mutex;
double tap_scale_value = 1.0;

}  // namespace

MatchOutcome match_key(HookState& s, std::string_view raw_name, bool down) {
  std::string name = normalize_key_name(raw_name);
  if (!down) return key_up(s, name);
  // insert reports whether the name was new; a press of a name already held is a repeat. The set
  // is updated before the chord tests because they compare it with this key included.
  bool repeat = !s.held.insert(name).second;
  if (!s.active) return key_down_idle(s, name, repeat);
  return key_down_active(s, name, repeat);
}

std::mutex& hook_state_mutex() { return process_state().mutex; }
HookState& hook_state_unlocked() { return process_state().state; }

HookChords chords_from_texts(const ShortcutTexts& t) {
  HookChords c;
  if (!t.hold_to_talk_mouse.empty()) c.hold_to_talk_mouse = parse_chord(t.hold_to_talk_mouse);
  c.hold_to_talk = parse_chord(t.hold_to_talk);
  c.hands_free = parse_chord(t.hands_free);
  c.paste_last = parse_chord(t.paste_last);
  c.copy_last = parse_chord(t.copy_last);
  c.polish = parse_chord(t.polish);
  return c;
}

void fill_hook_state(runtime::HotkeySender sender, const HookChords& chords) {
  with_hook_state([&](HookState& s) {
    // Drops a running dictation without sending Cancel, unlike set_shortcut_texts.
    s = HookState{};
    s.sender = std::move(sender);
    s.chords = chords;
  });
}

void clear_hook_state() {
  with_hook_state([](HookState& s) { s = HookState{}; });
}

bool match_hotkey(std::string_view name, bool down) {
  return with_hook_state([&](HookState& s) {
    if (!s.sender) return false;
    auto out = match_key(s, name, down);
    // Sent under the lock, so actions keep the order of the key events.
    if (out.action) send(s, *out.action);
    return out.consumed;
  });
}

void set_shortcut_texts(const ShortcutTexts& texts) {
  auto chords = usable_chords(texts);
  with_hook_state([&](HookState& s) {
    if (!s.sender) return;
    bool was_active = reset_dictation(s);
    s.chords = chords;
    s.texts = texts;
    s.active_chord.clear();
    s.hands_free_mode = false;
    // Its release will send no Stop, so the controller must not keep recording.
    if (was_active) send(s, HotkeyAction::Cancel);
  });
  sync_grabs();
}

std::optional<HotkeyAction> toggle_hands_free() {
  if (!keys_on().load()) return std::nullopt;
  auto sent = with_hook_state([](HookState& s) -> std::optional<HotkeyAction> {
    if (!s.sender) return std::nullopt;
    HotkeyAction action = HotkeyAction::Stop;
    if (s.active) {
      s.active = false;
    } else {
      s.active = true;
      s.hands_free_mode = true;
      s.active_chord = s.chords.hands_free;
      action = HotkeyAction::Start;
    }
    send(s, action);
    return action;
  });
  sync_grabs();
  return sent;
}

// After a missed release the key would stay in held, and its next press would count as a repeat
// and start nothing. A running dictation goes on, and a hold chord still stops on release because
// key_up tests active_chord, not held.
void forget_held_keys() {
  with_hook_state([](HookState& s) {
    s.held.clear();
    s.swallowed.clear();
  });
}

void clear_active() {
  with_hook_state([](HookState& s) { s.active = false; });
  sync_grabs();
}

bool hands_free_mode() {
  // The flag keeps its value after a dictation ends, so it describes a running one only together
  // with dictation_active.
  return with_hook_state([](HookState& s) { return s.sender && s.hands_free_mode; });
}

bool dictation_active() {
  return with_hook_state([](HookState& s) { return s.sender && s.active; });
}

std::atomic<bool>& keys_on() {
  static std::atomic<bool> on{true};
  return on;
}

void apply_keys_on(bool on) {
  if (keys_on().exchange(on) == on) return;
  with_hook_state([](HookState& s) {
    if (!s.sender) return;
    if (reset_dictation(s)) send(s, HotkeyAction::Cancel);
  });
  sync_grabs();
}

double tap_scale() {
  std::lock_guard lock(tap_scale_mutex);
  return tap_scale_value;
}

void set_tap_scale(double scale) {
  std::lock_guard lock(tap_scale_mutex);
  tap_scale_value = scale;
}

}  // namespace hotkeys
