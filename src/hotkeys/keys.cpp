// Key names from the key table's virtual key codes; they do not depend on the keyboard layout.

#include <algorithm>
#include <iterator>

#include "base/unicode.h"
#include "hotkeys/hotkeys.h"

namespace hotkeys {

namespace {

using platform::Key;
using platform::KeyFlags;
using platform::kKeyRows;

}  // namespace

bool is_modifier_name(std::string_view name) {
  return std::ranges::find(modifier_names, name) != std::end(modifier_names);
}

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
  if (name.empty()) return std::nullopt;
  auto it = std::ranges::find(kKeyRows, name, &platform::KeyRow::hotkey_name);
  if (it == std::end(kKeyRows)) return std::nullopt;
  return it->key;
}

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

Chord parse_chord(std::string_view text) {
  Chord chord;
  for (;;) {
    auto cut = text.find('+');
    chord.insert(normalize_key_name(base::trim(text.substr(0, cut))));
    if (cut == std::string_view::npos) return chord;
    text.remove_prefix(cut + 1);
  }
}

}  // namespace hotkeys
