// Key names from the key table's virtual key codes; they do not depend on the keyboard layout.

#include <algorithm>
#include <iterator>

#include "base/unicode.h"
#include "hotkeys/hotkeys.h"
#include "platform/words.h"

namespace hotkeys {

namespace {

using platform::Key;
using platform::KeyFlags;
using platform::kKeyRows;

}  // namespace

bool is_modifier_name(std::string_view name) {
  return std::ranges::find(modifier_names, name) != std::end(modifier_names);
}

// A row with a modifier flag is refused here, so a modifier gets its name from modifier_for_code
// alone and no key is named by both functions.
std::optional<std::string_view> key_name_for_code(Key key) {
  const auto* row = platform::key_row(key);
  if (!row || row->hotkey_name.empty() || row->modifier != KeyFlags::NoFlags) return std::nullopt;
  return row->hotkey_name;
}

std::optional<ModifierKey> modifier_for_code(Key key) {
  const auto* row = platform::key_row(key);
  if (!row || row->modifier == KeyFlags::NoFlags) return std::nullopt;
  return ModifierKey{row->hotkey_name, row->modifier};
}

std::optional<std::string_view> mouse_button_name(std::int64_t button) {
  if (button == 3) return "mouse4";
  if (button == 4) return "mouse5";
  return std::nullopt;
}

std::optional<Key> key_code_for_name(std::string_view name) {
  // A row of the key table may have an empty hotkey name, so a search for "" would answer with the
  // first such row's key.
  if (name.empty()) return std::nullopt;
  auto it = std::ranges::find(kKeyRows, name, &platform::KeyRow::hotkey_name);
  if (it == std::end(kKeyRows)) return std::nullopt;
  return it->key;
}

// Does not trim, so a caller with free text trims first, as parse_chord does. The side is cut only
// at the start: "Left Ctrl" gives "ctrl".
std::string normalize_key_name(std::string_view text) {
  std::string lower = base::to_lower(text);
  for (std::string_view side : {"left ", "right "}) {
    if (lower.starts_with(side)) return lower.substr(side.size());
  }
  if (lower == "win") return "windows";
  if (lower == "alt gr") return "alt";
  if (lower == "escape") return "esc";
  return lower;
}

// "Space + Ctrl" and "ctrl+space+space" give the same set, {"ctrl", "space"}. When no "+" is left,
// cut is npos, substr takes the whole rest, and the last piece goes in before the return.
Chord parse_chord(std::string_view text) {
  Chord chord;
  for (;;) {
    auto cut = text.find('+');
    chord.insert(normalize_key_name(base::trim(text.substr(0, cut))));
    if (cut == std::string_view::npos) return chord;
    text.remove_prefix(cut + 1);
  }
}

namespace {

KeyFlags modifier_mask(std::string_view name) {
  if (name == "ctrl") return KeyFlags::Control;
  if (name == "shift") return KeyFlags::Shift;
  if (name == "alt") return KeyFlags::Alternate;
  if (name == "windows") return KeyFlags::Command;
  return KeyFlags::NoFlags;
}

}  // namespace

std::vector<platform::TapGrab> chord_grabs(const Chord& chord) {
  KeyFlags mods = KeyFlags::NoFlags;
  for (const auto& name : chord) mods |= modifier_mask(name);
  std::vector<platform::TapGrab> out;
  for (const auto& name : chord) {
    if (is_modifier_name(name)) continue;
    if (auto key = key_code_for_name(name)) {
      out.push_back({.key = *key, .modifiers = mods});
    } else if (name == "mouse4" || name == "mouse5") {
      out.push_back({.button = name == "mouse4" ? 3 : 4, .modifiers = mods});
    }
  }
  return out;
}

std::vector<TakenChord> taken_chords(const ShortcutTexts& t, const HeldElsewhere& held) {
  const std::pair<std::string_view, const std::string*> rows[] = {
      {"hold_to_talk", &t.hold_to_talk}, {"hands_free", &t.hands_free}, {"paste_last", &t.paste_last},
      {"copy_last", &t.copy_last},       {"polish", &t.polish},         {"hold_to_talk_mouse", &t.hold_to_talk_mouse},
  };
  std::vector<TakenChord> out;
  for (const auto& [setting, text] : rows) {
    if (std::ranges::any_of(chord_grabs(parse_chord(*text)), held)) out.push_back({setting, *text});
  }
  return out;
}

HookChords without_taken(HookChords c, const std::vector<TakenChord>& taken) {
  for (const auto& t : taken) {
    if (t.setting == "hold_to_talk_mouse") {
      if (c.hold_to_talk_mouse) c.hold_to_talk_mouse = Chord{""};
      continue;
    }
    Chord* field = t.setting == "hold_to_talk" ? &c.hold_to_talk
                   : t.setting == "hands_free" ? &c.hands_free
                   : t.setting == "paste_last" ? &c.paste_last
                   : t.setting == "copy_last"  ? &c.copy_last
                                               : &c.polish;
    *field = Chord{""};
  }
  return c;
}

// Works on the text and not on a Chord, because the set would sort the names and lose the order
// the settings hold.
std::string chord_label(std::string_view text) {
  std::string out;
  for (;;) {
    auto cut = text.find('+');
    if (!out.empty()) out += '+';
    out += platform::words::key_cap(normalize_key_name(base::trim(text.substr(0, cut))));
    if (cut == std::string_view::npos) return out;
    text.remove_prefix(cut + 1);
  }
}

std::string taken_chord_status(std::string_view chord_text) {
  return chord_label(chord_text) + " is taken by another program: choose another key in Settings";
}

}  // namespace hotkeys
