#include "hotkeys/shortcut.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/unicode.h"
#include "platform/words.h"
#include "runtime/jobs.h"

namespace hotkeys {

namespace {

// An open capture takes the key events, so one left open would keep them from the hot keys. The
// time runs from the opening, is not renewed by presses, and is checked when an event arrives.
constexpr auto capture_lifetime = std::chrono::seconds(60);

struct ProcessCapture {
  std::mutex mutex;
  std::optional<ShortcutCapture> capture;
};

ProcessCapture& process_capture() {
  static ProcessCapture p;
  return p;
}

}  // namespace

// Ctrl down, Space down, Space up, Ctrl up leaves keys as ctrl, space and sets done at the last
// release. The capture stays open after that, so the person can press another chord.
bool capture_key_in(std::optional<ShortcutCapture>& capture, std::string_view raw_name, bool down, base::MonoTime now) {
  if (!capture) return false;
  if (now - capture->started >= capture_lifetime) {
    capture.reset();
    return false;
  }
  auto& c = *capture;
  std::string name = normalize_key_name(raw_name);
  if (!down) {
    c.held.erase(name);
    // The key that was down when the capture opened may be released first; with no key recorded
    // yet, that must not count as a finished chord.
    if (c.held.empty() && !c.keys.empty()) c.done = true;
    return true;
  }
  if (name == "esc") {
    c.cancelled = true;
    return true;
  }
  // A press after all keys were released begins a new chord: Ctrl+A, released, then B leaves only
  // "b".
  if (c.done || (c.held.empty() && !c.keys.empty())) {
    c.keys.clear();
    c.done = false;
  }
  c.held.insert(name);
  // Keys only grow while something is held: with Ctrl down, tapping A and then B records ctrl, a,
  // b. A repeat or a second press keeps its first place.
  if (std::ranges::find(c.keys, name) == c.keys.end()) c.keys.push_back(name);
  return true;
}

bool capture_key(std::string_view name, bool down) {
  auto& p = process_capture();
  std::lock_guard lock(p.mutex);
  return capture_key_in(p.capture, name, down, base::system_clock().now());
}

bool capture_open() {
  auto& p = process_capture();
  std::lock_guard lock(p.mutex);
  return p.capture && base::system_clock().now() - p.capture->started < capture_lifetime;
}

std::optional<ShortcutCapture> copy_capture() {
  auto& p = process_capture();
  std::lock_guard lock(p.mutex);
  return p.capture;
}

// Repeats are dropped after normalising, so "Space", "Left Ctrl", "ctrl" gives "ctrl+space".
std::string format_chord(const std::vector<std::string>& names) {
  std::vector<std::string> seen;
  for (const auto& n : names) {
    std::string name = normalize_key_name(base::trim(n));
    if (name.empty() || std::ranges::find(seen, name) != seen.end()) continue;
    seen.push_back(std::move(name));
  }
  std::vector<std::string> ordered;
  for (auto mod : modifier_names) {
    if (std::ranges::find(seen, mod) != seen.end()) ordered.emplace_back(mod);
  }
  for (const auto& n : seen) {
    if (!is_modifier_name(n)) ordered.push_back(n);
  }
  std::string out;
  for (const auto& n : ordered) {
    if (!out.empty()) out += '+';
    out += n;
  }
  return out;
}

std::vector<std::string> split_chord_keys(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    auto cut = text.find('+');
    std::string piece = base::trim(text.substr(0, cut));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (cut == std::string_view::npos) return pieces;
    text.remove_prefix(cut + 1);
  }
}

namespace {

// "f" and a number the tap can produce, written as "f5" (from "f05", "f+5" and
// the like); any other name unchanged.
std::string canonical_f_key(std::string name) {
  if (name.size() < 2 || name[0] != 'f') return name;
  std::string_view digits = std::string_view(name).substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 3) return name;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return name;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > 24) return name;
  return fmt::format("f{}", n);
}

bool usable_key(std::string_view name) {
  if (is_modifier_name(name) || name == "mouse4" || name == "mouse5") return true;
  if (name == "esc") return false;
  return key_code_for_name(name).has_value();
}

// Relies on usable_key having passed the name, so a longer name that begins with "f" is a function
// key here. The letter "f" alone has size 1 and is refused.
bool single_button_or_f_key(const Chord& chord) {
  if (chord.size() != 1) return false;
  const std::string& name = *chord.begin();
  return name.starts_with("mouse") || (name.size() >= 2 && name[0] == 'f');
}

// includes needs both ranges sorted alike, which two Chords are.
bool subset(const Chord& a, const Chord& b) { return std::ranges::includes(b, a); }

}  // namespace

base::Result<std::string> validate_shortcut(std::string_view id, std::string_view chord_text,
                                            const std::vector<ShortcutSlot>& actions, const KeyLabel& key_label) {
  if (std::ranges::find(actions, id, &ShortcutSlot::id) == actions.end()) return base::fail("Unknown shortcut.");
  std::vector<std::string> pieces;
  for (auto& piece : split_chord_keys(chord_text)) pieces.push_back(canonical_f_key(normalize_key_name(piece)));
  std::string canonical = format_chord(pieces);
  if (canonical.empty()) return base::fail("Press at least one key.");
  Chord chord = parse_chord(canonical);
  // Tested before the loop, where usable_key would refuse Esc with the general message.
  if (chord.contains("esc")) return base::fail("Esc cancels, so it cannot be a shortcut.");
  for (const auto& name : chord) {
    if (!usable_key(name)) return base::fail("Orvel cannot use the {} key.", key_label(name));
  }
  // Shift does not count, because Shift with a letter is normal typing. Modifiers alone, such as
  // "ctrl+windows", pass.
  bool has_command_modifier = chord.contains("ctrl") || chord.contains("alt") || chord.contains("windows");
  if (!has_command_modifier && !single_button_or_f_key(chord)) {
    return base::fail("Add {}, {} or {} so normal typing still works.", platform::words::kCtrl, platform::words::kAlt,
                      platform::words::kSuper);
  }
  for (const auto& other : actions) {
    // The action's own slot is skipped, so saving its present chord again is not a clash.
    if (other.id == id || other.chord.empty()) continue;
    Chord theirs = parse_chord(other.chord);
    // Equal sets are also subsets of each other, so this test must come first to give its own
    // message.
    if (theirs == chord) return base::fail("Already used for {}.", other.label);
    if (subset(theirs, chord) || subset(chord, theirs)) {
      return base::fail("Clashes with {}: one of the two is part of the other.", other.label);
    }
  }
  return canonical;
}

base::Json shortcut_capture(bool on) {
  {
    auto& p = process_capture();
    std::lock_guard lock(p.mutex);
    p.capture.reset();
    if (on) p.capture = ShortcutCapture{.started = base::system_clock().now()};
  }
  // The chords' keys reach the capture's page while it is open.
  sync_grabs();
  return nullptr;
}

base::Json shortcut_test_feed(std::string_view name, bool down) {
  if (runtime::demo_flag()) capture_key(name, down);
  return nullptr;
}

}  // namespace hotkeys
