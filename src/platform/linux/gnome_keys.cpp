/*
 * Looks up which GNOME shortcut already holds a chord and writes one custom shortcut for Orvel,
 * all through GSettings. Accelerators and key lists are both turned into sets of lower-case key
 * names, so a comparison ignores the order and spelling of modifiers. GnomeKeys opens the schemas
 * afresh in each call on the backend it holds, and GnomeDesktopKeys answers for the session on top
 * of it, depending on whether that session is GNOME. The define has to come before the GIO
 * includes, because gsettingsbackend.h refuses to compile without it.
 */
#define G_SETTINGS_ENABLE_BACKEND
#include "platform/linux/gnome_keys.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/unicode.h"

namespace platform::linux_desktop {
namespace {

constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
// Relocatable: the schema has no path of its own, so each custom shortcut is this schema opened at
// the entry's path.
constexpr const char* kCustomEntry = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kCustomList = "custom-keybindings";

// Every schema whose string-list keys are accelerators the desktop acts on.
constexpr const char* kKeySchemas[] = {
    "org.gnome.desktop.wm.keybindings", "org.gnome.mutter.keybindings", "org.gnome.mutter.wayland.keybindings",
    "org.gnome.shell.keybindings",      kMediaKeys,
};

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

// Owns a null-terminated string array from GLib. g_strfreev accepts null, so an absent array needs
// no check.
struct Strv {
  gchar** v;
  ~Strv() { g_strfreev(v); }
};

struct Text {
  gchar* s;
  ~Text() { g_free(s); }
  // Copies the text, so the result outlives a temporary Text, as custom_shortcuts() needs.
  std::string str() const { return s ? s : ""; }
};

// None when the schema is not installed: GSettings would end the process.
Settings open_settings(void* backend, const char* schema_id, const char* path = nullptr) {
  // Null when the system has no compiled schemas at all.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
  if (!schema) return nullptr;
  // A null backend selects the default one, and a null path the schema's own. The settings object
  // takes its own reference to the schema, so ours is dropped right after.
  GSettings* settings = g_settings_new_full(schema, static_cast<GSettingsBackend*>(backend), path);
  g_settings_schema_unref(schema);
  return Settings(settings);
}

// g_settings_get_strv may be called on string lists alone, so owner_in asks here first. The key
// has to exist in the schema, as GLib aborts on an unknown one; keys_of supplies such names.
bool is_string_list(GSettings* settings, const char* key) {
  GSettingsSchema* schema = nullptr;
  // g_object_get hands out a new reference, hence the unref before returning.
  g_object_get(settings, "settings-schema", &schema, nullptr);
  if (!schema) return false;
  GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key);
  bool list = g_variant_type_equal(g_settings_schema_key_get_value_type(k), G_VARIANT_TYPE_STRING_ARRAY);
  g_settings_schema_key_unref(k);
  g_settings_schema_unref(schema);
  return list;
}

std::vector<std::string> keys_of(GSettings* settings) {
  GSettingsSchema* schema = nullptr;
  g_object_get(settings, "settings-schema", &schema, nullptr);
  std::vector<std::string> out;
  if (!schema) return out;
  Strv keys{g_settings_schema_list_keys(schema)};
  for (gchar** k = keys.v; k && *k; ++k) out.emplace_back(*k);
  g_settings_schema_unref(schema);
  return out;
}

std::vector<std::string> string_list(GSettings* settings, const char* key) {
  Strv values{g_settings_get_strv(settings, key)};
  std::vector<std::string> out;
  for (gchar** v = values.v; v && *v; ++v) out.emplace_back(*v);
  return out;
}

// Folds the spellings of a modifier into one name, so "<Primary>" and "<Ctrl>" compare equal. An
// unknown modifier gives none, which makes chord_of_accelerator drop the whole accelerator instead
// of matching it as a smaller chord.
std::optional<std::string> modifier_of(std::string_view token) {
  std::string t = base::to_lower(token);
  if (t == "control" || t == "ctrl" || t == "primary") return "ctrl";
  if (t == "shift") return "shift";
  if (t == "alt" || t == "mod1") return "alt";
  if (t == "super" || t == "mod4") return "windows";
  return std::nullopt;
}

// Case is folded first, so "K" and "k" are the same key. "F12" becomes "f12" and passes as 12 lies
// within 1 to 24, "F25" gives none, and a lone "f" has already returned as a letter.
std::optional<std::string> key_of_keysym(std::string_view keysym) {
  std::string k = base::to_lower(keysym);
  if (k.size() == 1 && ((k[0] >= 'a' && k[0] <= 'z') || (k[0] >= '0' && k[0] <= '9'))) return k;
  if (k.size() >= 2 && k[0] == 'f') {
    int n = 0;
    auto [end, ec] = std::from_chars(k.data() + 1, k.data() + k.size(), n);
    // The number must reach the end of the text, so "f1x" is no function key.
    if (ec == std::errc() && end == k.data() + k.size() && n >= 1 && n <= 24) return k;
  }
  if (k == "space" || k == "tab" || k == "backspace") return k;
  if (k == "return" || k == "kp_enter") return "enter";
  if (k == "escape") return "esc";
  return std::nullopt;
}

// The way back from key_of_keysym, with the capitals that X keysym names need: "f5" gives "F5".
// Both Return and KP_Enter read as "enter", but "enter" is written as Return.
std::optional<std::string> keysym_of_key(std::string_view key) {
  if (key.size() == 1 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9'))) {
    return std::string(key);
  }
  if (key.size() >= 2 && key[0] == 'f' && key_of_keysym(key)) return "F" + std::string(key.substr(1));
  if (key == "space") return "space";
  if (key == "tab") return "Tab";
  if (key == "enter") return "Return";
  if (key == "backspace") return "BackSpace";
  if (key == "esc") return "Escape";
  return std::nullopt;
}

// Returns the first settings key with an accelerator equal to the wanted set. The match is exact:
// "<Shift><Alt>Tab" does not own alt and tab. An accelerator that cannot be read is an empty
// optional and equals no set.
std::optional<std::string> owner_in(GSettings* settings, const KeyNames& wanted, const char* skip) {
  for (const auto& key : keys_of(settings)) {
    if ((skip && key == skip) || !is_string_list(settings, key.c_str())) continue;
    for (const auto& accel : string_list(settings, key.c_str())) {
      if (chord_of_accelerator(accel) == wanted) return key;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> gnome_accelerator(const std::vector<std::string>& keys) {
  static constexpr std::pair<std::string_view, std::string_view> kModifiers[] = {
      {"ctrl", "<Control>"}, {"shift", "<Shift>"}, {"alt", "<Alt>"}, {"windows", "<Super>"}};
  std::string out;
  // Walks the fixed table, not the caller's list, so the output order is stable and a repeated
  // modifier is written once: {"shift", "k", "ctrl"} gives "<Control><Shift>k".
  for (const auto& [name, accel] : kModifiers) {
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) out += accel;
  }
  std::optional<std::string> keysym;
  for (const auto& k : keys) {
    if (k == "ctrl" || k == "shift" || k == "alt" || k == "windows") continue;
    // One key beside the modifiers, and one GNOME can name.
    if (keysym) return std::nullopt;
    keysym = keysym_of_key(k);
    if (!keysym) return std::nullopt;
  }
  if (!keysym) return std::nullopt;
  return out + *keysym;
}

std::optional<KeyNames> chord_of_accelerator(std::string_view accel) {
  KeyNames out;
  // Takes one "<...>" off the front per round. For "<Shift><Alt>F4", close is 6, so "Shift" is
  // read and seven characters go; then "Alt" goes, and "F4" is left for the key.
  while (!accel.empty() && accel.front() == '<') {
    auto close = accel.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    auto modifier = modifier_of(accel.substr(1, close - 1));
    if (!modifier) return std::nullopt;
    out.insert(*modifier);
    accel.remove_prefix(close + 1);
  }
  // Nothing is left after bare modifiers such as "<Super>", so they give none here.
  auto key = key_of_keysym(accel);
  if (!key) return std::nullopt;
  out.insert(*key);
  return out;
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool gnome_desktop_named() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktops) return false;
  std::string_view rest(desktops);
  // The variable is a colon-separated list. For "ubuntu:GNOME" the first round compares "ubuntu",
  // the second finds no colon, compares the whole rest and matches.
  while (!rest.empty()) {
    auto cut = rest.find(':');
    if (base::to_lower(rest.substr(0, cut)) == "gnome") return true;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return false;
}

GnomeKeys GnomeKeys::session() { return GnomeKeys(nullptr); }

GnomeKeys GnomeKeys::keyfile(const std::filesystem::path& file) {
  // The new backend comes with a reference that this object owns and its destructor drops. The
  // root "/" lets the file hold settings under any path.
  return GnomeKeys(g_keyfile_settings_backend_new(file.c_str(), "/", nullptr));
}

// The source is left with null, so its destructor releases nothing. Null also stands for the
// session's settings, so a moved-from object must not be used as if it were still the keyfile.
GnomeKeys::GnomeKeys(GnomeKeys&& other) noexcept : backend_(std::exchange(other.backend_, nullptr)) {}

GnomeKeys& GnomeKeys::operator=(GnomeKeys&& other) noexcept {
  if (this != &other) {
    if (backend_) g_object_unref(backend_);
    backend_ = std::exchange(other.backend_, nullptr);
  }
  return *this;
}

GnomeKeys::~GnomeKeys() {
  if (backend_) g_object_unref(backend_);
}

bool GnomeKeys::custom_shortcuts_supported() const {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  for (const char* id : {kMediaKeys, kCustomEntry}) {
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (!schema) return false;
    g_settings_schema_unref(schema);
  }
  return true;
}

// Searches the built-in schemas first, then the overlay key, then the custom shortcuts; the first
// hit names the owner. Schemas that are not installed are passed over.
std::optional<std::string> GnomeKeys::owner_of(const std::vector<std::string>& keys) const {
  KeyNames wanted(keys.begin(), keys.end());
  for (const char* id : kKeySchemas) {
    auto settings = open_settings(backend_, id);
    if (!settings) continue;
    // The list of custom entries holds paths, not accelerators.
    if (auto owner = owner_in(settings.get(), wanted, id == kMediaKeys ? kCustomList : nullptr)) return owner;
  }
  // The Super key alone opens the overview.
  if (auto mutter = open_settings(backend_, "org.gnome.mutter")) {
    // The overlay key is a bare keysym such as "Super_L", which chord_of_accelerator has no name
    // for, so it is compared by hand.
    Text overlay{g_settings_get_string(mutter.get(), "overlay-key")};
    std::string key = base::to_lower(overlay.str());
    if ((key == "super_l" || key == "super_r") && wanted == KeyNames{"windows"}) return "overlay-key";
  }
  for (const auto& entry : custom_shortcuts()) {
    // Orvel's own entry is left out, or its chord would count as taken when the person saves it
    // again.
    if (entry.path != kOwnShortcutPath && chord_of_accelerator(entry.binding) == wanted) return entry.name;
  }
  return std::nullopt;
}

std::vector<CustomShortcut> GnomeKeys::custom_shortcuts() const {
  std::vector<CustomShortcut> out;
  if (!custom_shortcuts_supported()) return out;
  auto media = open_settings(backend_, kMediaKeys);
  if (!media) return out;
  for (const auto& path : string_list(media.get(), kCustomList)) {
    // GSettings ends the process on a path that does not start and end with "/".
    if (path.size() < 2 || path.front() != '/' || path.back() != '/' || path.find("//") != std::string::npos) continue;
    auto entry = open_settings(backend_, kCustomEntry, path.c_str());
    if (!entry) continue;
    CustomShortcut s{path, {}, {}, {}};
    s.name = Text{g_settings_get_string(entry.get(), "name")}.str();
    s.command = Text{g_settings_get_string(entry.get(), "command")}.str();
    s.binding = Text{g_settings_get_string(entry.get(), "binding")}.str();
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<void> GnomeKeys::write_own(std::string_view name, std::string_view command, std::string_view binding) {
  if (!custom_shortcuts_supported()) return base::fail("GNOME's keyboard shortcut settings are not installed");
  auto media = open_settings(backend_, kMediaKeys);
  auto entry = open_settings(backend_, kCustomEntry, std::string(kOwnShortcutPath).c_str());
  if (!media || !entry) return base::fail("GNOME's keyboard shortcut settings are not installed");
  // The entry is whole before the list names it, so the daemon never binds half of it.
  bool ok = g_settings_set_string(entry.get(), "name", std::string(name).c_str()) &&
            g_settings_set_string(entry.get(), "command", std::string(command).c_str()) &&
            g_settings_set_string(entry.get(), "binding", std::string(binding).c_str());
  // GSettings refuses a write when the key is locked. The chain stops at the first refusal, before
  // the list is touched.
  if (!ok) return base::fail("GNOME's custom shortcut cannot be written here");
  auto paths = string_list(media.get(), kCustomList);
  // On an update the path is already listed, and appending it again would name the entry twice.
  if (std::find(paths.begin(), paths.end(), kOwnShortcutPath) == paths.end()) {
    paths.emplace_back(kOwnShortcutPath);
    // These pointers borrow from paths, which must stay unchanged until the call below; the null
    // ends the array.
    std::vector<const gchar*> values;
    for (const auto& p : paths) values.push_back(p.c_str());
    values.push_back(nullptr);
    if (!g_settings_set_strv(media.get(), kCustomList, values.data())) {
      return base::fail("GNOME's list of custom shortcuts cannot be written here");
    }
  }
  // GSettings writes in the background. This waits until the backend has them, so the change
  // survives the process ending right after.
  g_settings_sync();
  return {};
}

std::optional<std::string> GnomeDesktopKeys::chord_owner(const std::vector<std::string>& keys) {
  if (!gnome_) return std::nullopt;
  return keys_.owner_of(keys);
}

bool GnomeDesktopKeys::command_shortcut_offered() {
  return gnome_ && key_release_missing_ && keys_.custom_shortcuts_supported();
}

std::optional<CommandShortcut> GnomeDesktopKeys::command_shortcut() {
  if (!gnome_) return std::nullopt;
  for (const auto& entry : keys_.custom_shortcuts()) {
    if (entry.path != kOwnShortcutPath) continue;
    CommandShortcut out{entry.name, entry.command, {}};
    // The keys come out in the set's alphabetical order, not as typed. A binding that cannot be
    // read leaves them empty while name and command are still returned.
    if (auto chord = chord_of_accelerator(entry.binding)) out.keys.assign(chord->begin(), chord->end());
    return out;
  }
  return std::nullopt;
}

base::Result<void> GnomeDesktopKeys::write_command_shortcut(const CommandShortcut& shortcut) {
  if (!gnome_) return base::fail("this desktop has no custom shortcuts Orvel can write");
  // The chord is converted before anything is written, so one that GNOME cannot bind leaves the
  // settings as they were.
  auto binding = gnome_accelerator(shortcut.keys);
  if (!binding) return base::fail("GNOME cannot bind this chord to a command");
  return keys_.write_own(shortcut.name, shortcut.command, *binding);
}

}  // namespace platform::linux_desktop

namespace platform {

// Quotes each word by itself, so spaces inside a word do not split it: {"a b", "c"} gives 'a b'
// 'c'. An empty word stays as ''.
std::string command_line(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += linux_desktop::shell_quoted(w);
  }
  return out;
}

}  // namespace platform
