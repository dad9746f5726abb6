#pragma once
// Global hot keys: key names from macOS virtual key codes, the chord matcher over
// the held keys, the event-tap callback, and the key-conflict guard.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/event_tap.h"
#include "platform/keys.h"
#include "runtime/jobs.h"
#include "runtime/messages.h"

namespace config {
struct Config;
}

namespace hotkeys {

// An unordered set of key names; two chords match only when equal as sets.
using Chord = std::set<std::string, std::less<>>;

// The modifier names in their canonical order.
inline constexpr std::string_view modifier_names[] = {"ctrl", "shift", "alt", "windows"};
bool is_modifier_name(std::string_view name);

// Name of a key-down/up key (letters, digits, F-keys, tab, space, backspace,
// esc, enter); nullopt for a key without a name. All come from platform::kKeyRows.
std::optional<std::string_view> key_name_for_code(platform::Key key);
// A modifier's name and flag mask by key (flags-changed events).
struct ModifierKey {
  std::string_view name;
  platform::KeyFlags mask;
};
std::optional<ModifierKey> modifier_for_code(platform::Key key);
// "mouse4" for button 3, "mouse5" for button 4.
std::optional<std::string_view> mouse_button_name(std::int64_t button);
// The key of a name ("enter" gives Return, "ctrl" the left Control key).
std::optional<platform::Key> key_code_for_name(std::string_view name);

std::string normalize_key_name(std::string_view text);
// Cut at every "+", trim, normalise; empty pieces stay, so "" gives {""}.
Chord parse_chord(std::string_view text);

// The six chord texts of the settings.
struct ShortcutTexts {
  std::string hold_to_talk, hold_to_talk_mouse, hands_free, paste_last, copy_last, polish;
  bool operator==(const ShortcutTexts&) const = default;
};
ShortcutTexts shortcut_texts(const config::Config& cfg);

struct HookChords {
  std::optional<Chord> hold_to_talk_mouse;  // absent when its text is empty
  Chord hold_to_talk, hands_free, paste_last, copy_last, polish;
};
HookChords chords_from_texts(const ShortcutTexts& texts);
HookChords chords_from_config(const config::Config& cfg);

// A chord whose key another program holds with the chord's modifiers: its
// presses reach that program, so the chord is switched off here.
struct TakenChord {
  std::string_view setting;  // "hold_to_talk", "hands_free", ...
  std::string text;          // the chord text as the settings hold it
};
// Whether another program holds the grab (the tap was refused it).
using HeldElsewhere = std::function<bool(const platform::TapGrab&)>;
// The taken chords of the texts, the hold chord first: those with a grab
// (chord_grabs) another program holds; chords of modifiers alone are never taken.
std::vector<TakenChord> taken_chords(const ShortcutTexts& texts, const HeldElsewhere& held);
// What the tap must grab so that the chord reaches no application: each of its
// keys and side buttons with the chord's modifiers; none for modifiers alone.
std::vector<platform::TapGrab> chord_grabs(const Chord& chord);
// The chords with each taken one replaced by a chord that never matches.
HookChords without_taken(HookChords chords, const std::vector<TakenChord>& taken);
// "Alt+Space is taken by another program: choose another key in Settings".
std::string taken_chord_status(std::string_view chord_text);
// The chord text with this desktop's key labels: "ctrl+windows+space" gives "Ctrl+Super+Space".
std::string chord_label(std::string_view chord_text);

struct HookState {
  std::optional<runtime::HotkeySender> sender;  // the state counts as filled once present
  HookChords chords;
  std::optional<ShortcutTexts> texts;  // what the chords came from, once the settings gave them
  Chord held;
  Chord swallowed;
  Chord active_chord;
  bool active = false;
  bool hands_free_mode = false;
};

// What one key event did to the state: whether it is consumed, what to send.
struct MatchOutcome {
  bool consumed = false;
  std::optional<runtime::HotkeyAction> action;
};
// The matcher's decision for one event; the caller holds the state's lock.
MatchOutcome match_key(HookState& state, std::string_view name, bool down);

// The process-wide hot-key state behind one mutex. f runs under the lock.
template <typename F>
decltype(auto) with_hook_state(F&& f);
std::mutex& hook_state_mutex();
HookState& hook_state_unlocked();
template <typename F>
decltype(auto) with_hook_state(F&& f) {
  std::lock_guard lock(hook_state_mutex());
  return f(hook_state_unlocked());
}

// Replaces the whole state: the sender and fresh chords, nothing held or active.
void fill_hook_state(runtime::HotkeySender sender, const HookChords& chords);
// Empties the state again (not filled: no hot key works).
void clear_hook_state();

// Under the lock; answers whether the event is consumed and sends the action.
bool match_hotkey(std::string_view name, bool down);
// Replaces every field but the sender. A dictation that was active gets Cancel.
void set_shortcuts(const config::Config& cfg);
void set_shortcut_texts(const ShortcutTexts& texts);
// The chords of the texts that the running tap can grab (all of them before a
// tap exists), trying every grab again; logs a taken chord and shows it on the
// bar and in its Settings row, once per change.
HookChords usable_chords(const ShortcutTexts& texts);
// The tap's grabs follow the state: the usable chords' keys (none while the keys
// are off or a shortcut capture is open), and Esc while a hot-key dictation
// runs. Call it after a change of any of these, holding no hot-key lock.
void sync_grabs();
// The session lets no key reach Orvel but the desktop's own hands-free
// shortcut: the hold chord and the others cannot work here.
bool only_desktop_shortcut();
// The bar's "Try again" while it shows the taken-key status: the grabs are tried
// again, and a chord the other program let go works from now on.
void retry_taken_keys();
// The desktop's hands-free shortcut, a command it runs on each press: starts a
// hands-free dictation, or ends the running one. None when nothing was sent
// (the hot keys are not started yet, or off while another dictation app runs).
std::optional<runtime::HotkeyAction> toggle_hands_free();
// Forgets held and swallowed keys (the tap missed events while it was off).
void forget_held_keys();
// The controller after a failed action, the bar's buttons: clear `active`.
void clear_active();
bool hands_free_mode();
bool dictation_active();

// Off while another dictation application runs; read by the callback without a lock.
std::atomic<bool>& keys_on();
double tap_scale();
void set_tap_scale(double scale);

// Typing notice for auto-learn.
void notify_typing();

// True while the event tap exists and runs (the hub's "keys_ready").
bool event_tap_installed();

platform::TapVerdict tap_callback(const platform::TapEvent& event);

// Another dictation program that would fight over the same keys: its display
// name and its program name, lower case.
struct OtherDictationApp {
  std::string_view name;
  std::string_view program;
};
std::span<const OtherDictationApp> other_dictation_apps();

// The key-conflict guard's decision for one check.
struct GuardCheck {
  std::optional<std::string> running;  // the display name of the other program found
  std::optional<bool> last;            // whether the previous check found one; none before the first
};
// The log line to write for this check, or none.
std::optional<std::string> guard_log_line(const GuardCheck& check);
// The display name of the other dictation program a command line (arguments
// joined by spaces) starts, or none.
std::optional<std::string> dictation_app_in(std::string_view command_line);
// The display name of the first other dictation program that runs, or none.
std::optional<std::string> running_dictation_app();
// Switches keys_on; a change empties held and swallowed keys and clears `active`
// (with Cancel to the controller when a dictation was active).
void apply_keys_on(bool on);
using RunningProbe = std::function<std::optional<std::string>()>;
// The guard loop: a check every 2 s until stop. With force_keys the probe never runs.
void key_conflict_guard(std::stop_token stop, base::Clock& clock, bool force_keys, const RunningProbe& probe);

// The threads start_hooks starts; they stop when this is destroyed.
struct HookThreads {
  std::jthread tap;
  std::jthread guard;
};
// Fills the state from the settings, sets tap_scale, starts both threads.
[[nodiscard]] HookThreads start_hooks(runtime::HotkeySender sender, const config::Config& cfg);
// The event-tap thread: creates the tap (waiting for the permissions), runs it.
void event_tap_thread(std::stop_token stop, base::Clock& clock);

}  // namespace hotkeys
