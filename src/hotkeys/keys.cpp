// Key names from macOS virtual key codes; they do not depend on the keyboard layout.

#include <algorithm>
#include <array>
#include <utility>

#include "base/unicode.h"
#include "hotkeys/hotkeys.h"

namespace hotkeys {

namespace {

struct NamedCode {
  std::string_view name;
  std::int64_t code;
};

// Looked up in this order: letters, digits, F-keys, then the rest.
constexpr std::array<NamedCode, 26 + 10 + 20 + 6> key_codes{{
    {"a", 0},    {"b", 11},   {"c", 8},    {"d", 2},    {"e", 14},   {"f", 3},    {"g", 5},
    {"h", 4},    {"i", 34},   {"j", 38},   {"k", 40},   {"l", 37},   {"m", 46},   {"n", 45},
    {"o", 31},   {"p", 35},   {"q", 12},   {"r", 15},   {"s", 1},    {"t", 17},   {"u", 32},
    {"v", 9},    {"w", 13},   {"x", 7},    {"y", 16},   {"z", 6},    {"0", 29},   {"1", 18},
    {"2", 19},   {"3", 20},   {"4", 21},   {"5", 23},   {"6", 22},   {"7", 26},   {"8", 28},
    {"9", 25},   {"f1", 122}, {"f2", 120}, {"f3", 99},  {"f4", 118}, {"f5", 96},  {"f6", 97},
    {"f7", 98},  {"f8", 100}, {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111}, {"f13", 105},
    {"f14", 107}, {"f15", 113}, {"f16", 106}, {"f17", 64}, {"f18", 79}, {"f19", 80}, {"f20", 90},
    {"tab", 48}, {"space", 49}, {"backspace", 51}, {"esc", 53}, {"enter", 36}, {"enter", 76},
}};

struct ModifierCode {
  std::int64_t code;
  ModifierKey key;
};

constexpr std::array<ModifierCode, 8> modifier_codes{{
    {55, {"windows", 0x100000}},
    {54, {"windows", 0x100000}},
    {56, {"shift", 0x20000}},
    {60, {"shift", 0x20000}},
    {58, {"alt", 0x80000}},
    {61, {"alt", 0x80000}},
    {59, {"ctrl", 0x40000}},
    {62, {"ctrl", 0x40000}},
}};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

bool is_modifier_name(std::string_view name) {
  return std::ranges::find(modifier_names, name) != std::end(modifier_names);
}

std::optional<std::string_view> key_name_for_code(std::int64_t code) {
  auto it = std::ranges::find(key_codes, code, &NamedCode::code);
  if (it == key_codes.end()) return std::nullopt;
  return it->name;
}

std::optional<ModifierKey> modifier_for_code(std::int64_t code) {
  auto it = std::ranges::find(modifier_codes, code, &ModifierCode::code);
  if (it == modifier_codes.end()) return std::nullopt;
  return it->key;
}

std::optional<std::string_view> mouse_button_name(std::int64_t button) {
  if (button == 3) return "mouse4";
  if (button == 4) return "mouse5";
  return std::nullopt;
}

std::optional<std::int64_t> key_code_for_name(std::string_view name) {
  auto it = std::ranges::find(key_codes, name, &NamedCode::name);
  if (it != key_codes.end()) return it->code;
  auto mod = std::ranges::find(modifier_codes, name, [](const ModifierCode& m) { return m.key.name; });
  if (mod != modifier_codes.end()) return mod->code;
  return std::nullopt;
}

std::string normalize_key_name(std::string_view text) {
  std::string lower = base::to_lower(text);
  for (std::string_view side : {"left ", "right "}) {
    if (starts_with(lower, side)) return lower.substr(side.size());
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
