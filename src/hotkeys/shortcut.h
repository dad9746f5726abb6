#pragma once
// Shortcut capture for the settings page, and the chord texts the settings store.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "hotkeys/hotkeys.h"

namespace hotkeys {

// An open capture: the chord the person presses while the hub records a shortcut.
struct ShortcutCapture {
  std::vector<std::string> keys;  // in the order of their first press, no repeats
  Chord held;
  bool done = false;       // every key of the chord has been released
  bool cancelled = false;  // Esc was pressed
  base::MonoTime started{};
};

// The capture's decision for one event; answers whether it took the event.
bool capture_key_in(std::optional<ShortcutCapture>& capture, std::string_view name, bool down, base::MonoTime now);
// The process-wide capture, under its own lock; called by the tap before the matcher.
bool capture_key(std::string_view name, bool down);
// Whether a capture is open (and not past its time).
bool capture_open();
// A copy of the open capture, taken under its lock.
std::optional<ShortcutCapture> copy_capture();

// Canonical chord text: modifiers first ("ctrl", "shift", "alt", "windows"), then
// the other names in list order, normalised, without repeats, joined with "+".
std::string format_chord(const std::vector<std::string>& names);
// Cut at every "+", trimmed, empty pieces dropped, case kept.
std::vector<std::string> split_chord_keys(std::string_view text);

// One shortcut action as "shortcut_save" compares it: its id, its label and the
// chord text its setting holds now.
struct ShortcutSlot {
  std::string id;
  std::string label;
  std::string chord;
};
using KeyLabel = std::function<std::string(std::string_view)>;
// The canonical text of a chord the person may save for the action id, or the
// one-line refusal the page shows. Only keys the event tap can produce pass.
[[nodiscard]] base::Result<std::string> validate_shortcut(std::string_view id, std::string_view chord,
                                                          const std::vector<ShortcutSlot>& actions,
                                                          const KeyLabel& key_label);

// Command handlers; the dispatcher reads the arguments from the page's object.
// "shortcut_capture" {on}: null.
base::Json shortcut_capture(bool on);
// "shortcut_poll": {"keys": labels in press order, "chord", "done", "cancelled"}.
base::Json shortcut_poll();
// "shortcut_save" {id, chord}: the settings snapshot after the change, or the refusal.
[[nodiscard]] base::Result<base::Json> shortcut_save(std::string_view id, std::string_view chord);
// "settings_set" {key, value} as the hub saves a setting: stored, then a chord
// another program held is tried again (it may have let go of it since), and
// the snapshot after both.
[[nodiscard]] base::Result<base::Json> settings_save(std::string_view key, const base::Json& value);
// "desktop_shortcut" {write}: where Orvel hears no keys of its own and the desktop
// can run its hands-free chord as a shortcut (GNOME): {"offered", "written",
// "current" (runs this program on the hands-free chord), "chord"}; only
// {"offered": false} elsewhere. With write, Orvel's entry is written or updated first.
[[nodiscard]] base::Result<base::Json> desktop_shortcut(bool write);
// "shortcut_test_feed" {name, down}: null; feeds the capture only in the hub demo.
base::Json shortcut_test_feed(std::string_view name, bool down);

}  // namespace hotkeys
