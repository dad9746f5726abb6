#include "settings/settings.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include "base/log.h"
#include "base/unicode.h"
#include "config/config.h"
#include "history/history.h"
#include "platform/desktop_keys.h"
#include "platform/words.h"
#include "runtime/jobs.h"
#include "runtime/shortcut_status.h"
#include "webshell/app.h"

namespace settings {

namespace {

// The member pointer lets settings_snapshot and shortcut_chord read an action's chord from
// whichever Config they are given, so a new action needs a row in the table and no extra branch.
struct ShortcutAction {
  std::string_view id, label, desc;
  std::string config::Config::*chord;
};

constexpr std::array<ShortcutAction, 6> kShortcutActions{{
    {"hold_to_talk", "Hold to talk", "Hold, speak, let go.", &config::Config::hold_to_talk},
    {"hands_free", "Hands-free", "Tap to start, tap again to finish. Esc cancels.", &config::Config::hands_free},
    {"paste_last", "Paste last dictation", "Types your last dictation again.", &config::Config::paste_last},
    {"copy_last", "Copy last dictation", "Puts your last dictation on the clipboard.", &config::Config::copy_last},
    {"hold_to_talk_mouse", "Hold to talk (mouse)", "Hold the side mouse button, speak, let go.",
     &config::Config::hold_to_talk_mouse},
    {"polish", "Polish selected text", "Select text, press, then say or type how to change it.",
     &config::Config::polish},
}};

// Only the code decides whether a language may be stored; name, desc and lane are passed on to the
// page in the snapshot.
struct Language {
  std::string_view code, name, desc, lane;
};

constexpr std::array<Language, 40> kLanguages{{
    {"auto", "Auto-detect", "Orvel works out the language each time", "multi"},
    {"en", "English", "", "en"},
    {"zh", "Chinese", "", "pro"},
    {"yue", "Cantonese", "", "pro"},
    {"ms", "Malay", "", "dg"},
    {"ta", "Tamil", "", "dg"},
    {"ja", "Japanese", "", "pro"},
    {"ko", "Korean", "", "pro"},
    {"fr", "French", "", "multi"},
    {"ar", "Arabic", "", "pro"},
    {"cs", "Czech", "", "dg"},
    {"da", "Danish", "", "pro"},
    {"nl", "Dutch", "", "pro"},
    {"fi", "Finnish", "", "pro"},
    {"de", "German", "", "multi"},
    {"el", "Greek", "", "dg"},
    {"he", "Hebrew", "", "pro"},
    {"hi", "Hindi", "", "pro"},
    {"id", "Indonesian", "", "dg"},
    {"it", "Italian", "", "multi"},
    {"no", "Norwegian", "", "pro"},
    {"pl", "Polish", "", "dg"},
    {"pt", "Portuguese", "", "multi"},
    {"ro", "Romanian", "", "pro"},
    {"ru", "Russian", "", "pro"},
    {"es", "Spanish", "", "multi"},
    {"sv", "Swedish", "", "pro"},
    {"th", "Thai", "", "dg"},
    {"tr", "Turkish", "", "pro"},
    {"vi", "Vietnamese", "", "pro"},
    {"af", "Afrikaans", "", "pro"},
    {"ca", "Catalan", "", "pro"},
    {"et", "Estonian", "", "pro"},
    {"gl", "Galician", "", "pro"},
    {"mr", "Marathi", "", "pro"},
    {"nn", "Norwegian Nynorsk", "", "pro"},
    {"fa", "Persian", "", "pro"},
    {"ur", "Urdu", "", "pro"},
    {"xh", "Xhosa", "", "pro"},
    {"zu", "Zulu", "", "pro"},
}};

constexpr std::string_view kOnOff = "Expected on or off.";

base::Json chord_keys(std::string_view chord) {
  base::Json keys = base::Json::array();
  std::size_t start = 0;
  while (start <= chord.size()) {
    std::size_t plus = chord.find('+', start);
    std::string_view piece =
        chord.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (!piece.empty()) keys.push_back(key_label(piece));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return keys;
}

// A setting's change: the check of the value and what it stores.
using Apply = std::function<void(config::Config&)>;
using Check = std::function<base::Result<Apply>(const base::Json&)>;

base::Result<Apply> fail_text(std::string_view text) { return base::fail(std::string(text)); }

// Validation happens when the check is called, the write only when update_config runs the returned
// closure. The member pointer is captured by value, so one helper serves every on/off field.
Check boolean(bool config::Config::*field) {
  return [field](const base::Json& v) -> base::Result<Apply> {
    auto on = parse_on_off(v);
    if (!on) return fail_text(kOnOff);
    return Apply([field, on = *on](config::Config& c) { c.*field = on; });
  };
}

// The match is exact and case-sensitive. The allowed values and the error are held as views, so
// callers must pass text that lives as long as the rule, as string literals do.
Check one_of(std::string config::Config::*field, std::vector<std::string_view> allowed, std::string_view error) {
  return [field, allowed = std::move(allowed), error](const base::Json& v) -> base::Result<Apply> {
    auto text = base::json_string(v);
    if (!text || std::find(allowed.begin(), allowed.end(), *text) == allowed.end()) return fail_text(error);
    return Apply([field, text = *text](config::Config& c) { c.*field = text; });
  };
}

struct SettingRule {
  std::string_view key;
  Check check;
};

const std::vector<SettingRule>& setting_rules() {
  static const std::vector<SettingRule> rules = {
      {"mic",
       [](const base::Json& v) -> base::Result<Apply> {
         auto text = base::json_string(v);
         if (!text) return fail_text("Expected a device name.");
         return Apply([text = *text](config::Config& c) { c.mic = text; });
       }},
      {"theme", one_of(&config::Config::theme, {"light", "dark", "system"}, "Choose Light, Dark or Match system.")},
      {"sounds", boolean(&config::Config::sounds)},
      {"bar_pos",
       [](const base::Json&) -> base::Result<Apply> { return Apply([](config::Config& c) { c.bar_pos.reset(); }); }},
      {"cleanup", one_of(&config::Config::cleanup, {"none", "light", "full"}, "Choose None, Light or Full.")},
      {"history",
       one_of(&config::Config::history, {"day", "never", "forever"}, "Choose Forever, For 24 hours or Don't keep.")},
      {"context", boolean(&config::Config::context)},
      {"show_bar", boolean(&config::Config::show_bar)},
      {"verbatim", boolean(&config::Config::verbatim)},
      {"language",
       [](const base::Json& v) -> base::Result<Apply> {
         std::string code = base::json_string(v).value_or("");
         if (!is_known_language(code)) return fail_text("Unknown language.");
         return Apply([code](config::Config& c) { c.language = code; });
       }},
      {"user_name",
       [](const base::Json& v) -> base::Result<Apply> {
         auto text = base::json_string(v);
         if (!text) return fail_text("Expected a name.");
         return Apply([name = base::first_scalars(base::trim(*text), 60)](config::Config& c) { c.user_name = name; });
       }},
      {"auto_learn", boolean(&config::Config::auto_learn)},
      {"usage_stats", boolean(&config::Config::usage_stats)},
      {"auto_update", boolean(&config::Config::auto_update)},
      {"mouse_button",
       [](const base::Json& v) -> base::Result<Apply> {
         auto on = parse_on_off(v);
         if (!on) return fail_text(kOnOff);
         return Apply([on = *on](config::Config& c) { c.hold_to_talk_mouse = on ? "mouse5" : ""; });
       }},
      {"crash_reports", boolean(&config::Config::crash_reports)},
      {"keep_audio_days",
       [](const base::Json& v) -> base::Result<Apply> {
         auto days = base::json_uint(v);
         if (!days || (*days != 0 && *days != 1 && *days != 7)) return fail_text("Choose 7 days, 1 day or Off.");
         return Apply([days = static_cast<std::uint32_t>(*days)](config::Config& c) { c.keep_audio_days = days; });
       }},
      {"mute_while_talking", boolean(&config::Config::mute_while_talking)},
  };
  return rules;
}

// Does nothing while the application handle is unset or null. The theme is dumped as JSON, which
// gives a quoted and escaped script literal, and the && in the script skips a page that has not
// defined the function.
void push_theme(const std::string& theme) {
  const auto* app = runtime::shared_app_handle().get();
  if (app == nullptr || *app == nullptr) return;
  std::string script = fmt::format("window.veskTheme&&window.veskTheme({})", base::dump_compact(base::Json(theme)));
  for (std::string_view label : {"bar", "polish"}) {
    if ((*app)->has_window(label)) (void)(*app)->eval(label, script);
  }
}

}  // namespace

// Modifier names take the platform's own wording, and the two mouse buttons get a space and a
// number. Any other name only has its first letter raised, so "d" is shown as "D".
std::string key_label(std::string_view name) {
  if (name == "ctrl") return std::string(platform::words::kCtrl);
  if (name == "alt") return std::string(platform::words::kAlt);
  if (name == "shift") return std::string(platform::words::kShift);
  if (name == "windows") return std::string(platform::words::kSuper);
  if (name == "mouse4") return "Mouse 4";
  if (name == "mouse5") return "Mouse 5";
  if (name.empty()) return "";
  return base::capitalise_first(name);
}

std::string shortcut_chord(const config::Config& cfg, std::string_view id) {
  for (const auto& action : kShortcutActions) {
    if (action.id == id) return cfg.*action.chord;
  }
  return cfg.hold_to_talk_mouse;
}

// Only a JSON true or false passes; 1, "on" and null are refused.
base::Result<bool> parse_on_off(const base::Json& value) {
  if (!value.is_boolean()) return base::fail(std::string(kOnOff));
  return value.get<bool>();
}

bool is_known_language(std::string_view code) {
  return std::any_of(kLanguages.begin(), kLanguages.end(), [&](const Language& l) { return l.code == code; });
}

constexpr std::string_view kEscCancels = " Esc cancels.";

base::Json settings_snapshot(const config::Config& cfg) {
  base::Json shortcuts = base::Json::array();
  // Where only the desktop's own shortcut reaches Orvel, no Esc does either.
  auto keys = platform::desktop_keys();
  const bool no_esc = keys && keys->key_release_missing();
  for (const auto& action : kShortcutActions) {
    const std::string& chord = cfg.*action.chord;
    auto status = runtime::shortcut_status(action.id);
    std::string_view desc = action.desc;
    if (no_esc && desc.ends_with(kEscCancels)) desc.remove_suffix(kEscCancels.size());
    shortcuts.push_back({{"id", action.id},
                         {"label", action.label},
                         {"desc", desc},
                         {"chord", chord},
                         {"keys", chord_keys(chord)},
                         {"status", status ? status->word : ""},
                         {"status_text", status ? status->text : ""}});
  }
  std::string_view lang_name = "Other";
  for (const auto& l : kLanguages) {
    if (l.code == cfg.language) {
      lang_name = l.name;
      break;
    }
  }
  base::Json langs = base::Json::array();
  for (const auto& l : kLanguages) {
    langs.push_back({{"code", l.code}, {"name", l.name}, {"desc", l.desc}, {"lane", l.lane}});
  }
  bool demo = runtime::demo_flag();
  base::Json s = base::Json::object();
  s["shortcuts"] = std::move(shortcuts);
  s["mic"] = cfg.mic;
  s["language"] = cfg.language;
  s["lang_name"] = lang_name;
  s["theme"] = cfg.theme;
  s["user_name"] = cfg.user_name;
  s["mouse_button"] = !cfg.hold_to_talk_mouse.empty();
  s["sounds"] = cfg.sounds;
  s["mute"] = cfg.mute_while_talking;
  s["show_bar"] = cfg.show_bar;
  s["cleanup"] = cfg.cleanup;
  s["verbatim"] = cfg.verbatim;
  s["history"] = cfg.history;
  s["crash_reports"] = cfg.crash_reports;
  s["usage_stats"] = cfg.usage_stats;
  s["auto_learn"] = cfg.auto_learn;
  s["context"] = cfg.context;
  s["keep_audio_days"] = cfg.keep_audio_days;
  s["autostart"] = login_item_exists(demo);
  s["auto_update"] = cfg.auto_update;
  s["store"] = false;
  s["version"] = kVersion;
  s["data_dir"] = base::data_dir().string();
  s["demo"] = demo;
  s["langs"] = std::move(langs);
  return s;
}

base::Json settings_get() { return settings_snapshot(config::load_config()); }

base::Result<base::Json> settings_set(std::string_view key, const base::Json& value) {
  const auto& rules = setting_rules();
  auto rule = std::find_if(rules.begin(), rules.end(), [&](const SettingRule& r) { return r.key == key; });
  if (rule == rules.end()) return base::fail("Unknown setting.");
  Apply apply = TRY(rule->check(value));
  config::Config saved = TRY(config::update_config(apply));
  base::Json snapshot = settings_snapshot(saved);
  if (key == "theme") push_theme(saved.theme);
  if (key == "history" || key == "keep_audio_days") history::apply_history_retention(config::load_config());
  return snapshot;
}

bool autostart_get() { return login_item_exists(runtime::demo_flag()); }

// A failed switch returns its error text. After a successful one the snapshot asks the platform
// again, so "autostart" shows the entry's real state.
base::Result<base::Json> autostart_set(bool on) {
  TRY(set_login_item(runtime::demo_flag(), on));
  return settings_snapshot(config::load_config());
}

}  // namespace settings
