// The hub's shortcut commands that read and write the settings.

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.h"
#include "config/config.h"
#include "hotkeys/shortcut.h"
#include "platform/desktop_keys.h"
#include "settings/settings.h"

namespace hotkeys {

namespace {

// Returns a pointer into cfg itself, so writing through it changes that config. The pointer is
// good only as long as cfg lives, and an id outside the list gives nullptr.
std::string* chord_field(config::Config& cfg, std::string_view id) {
  if (id == "hold_to_talk") return &cfg.hold_to_talk;
  if (id == "hands_free") return &cfg.hands_free;
  if (id == "paste_last") return &cfg.paste_last;
  if (id == "copy_last") return &cfg.copy_last;
  if (id == "hold_to_talk_mouse") return &cfg.hold_to_talk_mouse;
  if (id == "polish") return &cfg.polish;
  return nullptr;
}

// The shortcut actions in their order, with their labels and current chords.
std::vector<ShortcutSlot> shortcut_slots(const config::Config& cfg) {
  std::vector<ShortcutSlot> slots;
  // The settings snapshot supplies ids, labels and their order, while the chord is looked up in
  // cfg by id. A row without an id or label gets an empty string.
  const base::Json snapshot = settings::settings_snapshot(cfg);
  for (const auto& row : snapshot["shortcuts"]) {
    auto id = row.value("id", "");
    slots.push_back({id, row.value("label", ""), settings::shortcut_chord(cfg, id)});
  }
  return slots;
}

constexpr std::string_view kDesktopShortcutName = "Orvel hands-free";

// What the desktop's entry runs: this program, told to toggle hands-free, with
// the data folder and instance this run has, so it reaches this Orvel.
platform::CommandShortcut wanted_shortcut(const config::Config& cfg) {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::string> words;
  const char* data = std::getenv("VESK_DATA_DIR");
  const char* tag = std::getenv("VESK_INSTANCE_TAG");
  if ((data && *data) || (tag && *tag)) words.push_back("env");
  if (data && *data) words.push_back("VESK_DATA_DIR=" + std::filesystem::absolute(data, ec).string());
  if (tag && *tag) words.push_back(std::string("VESK_INSTANCE_TAG=") + tag);
  words.insert(words.end(), {program.empty() ? "orvel" : program.string(), "--hotkey", "hands-free"});
  return {std::string(kDesktopShortcutName), platform::command_line(words), split_chord_keys(cfg.hands_free)};
}

bool same_shortcut(const platform::CommandShortcut& a, const platform::CommandShortcut& b) {
  return a.name == b.name && a.command == b.command &&
         Chord(a.keys.begin(), a.keys.end()) == Chord(b.keys.begin(), b.keys.end());
}

base::Result<void> write_desktop_shortcut(platform::DesktopKeys& keys, const config::Config& cfg) {
  auto wanted = wanted_shortcut(cfg);
  // Checked before the write, so a chord with an owner leaves the desktop's entry as it was.
  if (keys.chord_owner(wanted.keys)) return base::fail("{} is taken by the desktop.", chord_label(cfg.hands_free));
  TRY(keys.write_command_shortcut(wanted));
  base::log_line(fmt::format("desktop shortcut: hands-free on {} runs {}", cfg.hands_free, wanted.command));
  return {};
}

// A changed hands-free chord goes to the desktop's entry the person agreed to.
void follow_hands_free(const config::Config& cfg) {
  auto keys = platform::desktop_keys();
  // An entry must already exist: this path updates one and does not create it. A failure is just
  // logged, because the config is saved by the time this runs.
  if (!keys || !keys->command_shortcut_offered() || !keys->command_shortcut()) return;
  if (auto written = write_desktop_shortcut(*keys, cfg); !written) {
    base::log_line(fmt::format("desktop shortcut: not updated: {}", written.error()));
  }
}

}  // namespace

// With write false this only reports. Where the desktop offers no such entry, a read still
// succeeds with "offered" false, while a write is an error.
base::Result<base::Json> desktop_shortcut(bool write) {
  auto keys = platform::desktop_keys();
  if (!keys || !keys->command_shortcut_offered()) {
    if (write) return base::fail("Orvel hears its shortcuts itself here, so the desktop needs none.");
    return base::Json{{"offered", false}};
  }
  auto cfg = config::load_config();
  if (write) TRY(write_desktop_shortcut(*keys, cfg));
  // Read back after the write, so the reply tells what the desktop holds now. If the chord was
  // changed but the entry still has the old keys, "written" is true and "current" is false.
  auto held = keys->command_shortcut();
  return base::Json{{"offered", true},
                    {"written", held.has_value()},
                    {"current", held && same_shortcut(*held, wanted_shortcut(cfg))},
                    {"chord", cfg.hands_free}};
}

base::Json shortcut_poll() {
  // Works on a copy of the capture. With no capture running the reply still carries its four
  // fields: an empty list, an empty chord and two false flags.
  auto capture = copy_capture();
  base::Json out = base::Json::object();
  base::Json keys = base::Json::array();
  if (capture) {
    for (const auto& k : capture->keys) keys.push_back(settings::key_label(k));
  }
  out["keys"] = std::move(keys);
  out["chord"] = capture ? format_chord(capture->keys) : "";
  out["done"] = capture && capture->done;
  out["cancelled"] = capture && capture->cancelled;
  return out;
}

base::Result<base::Json> shortcut_save(std::string_view id, std::string_view chord) {
  // Filled inside the lambda and needed after it for the log line.
  std::string canonical;
  // Checked and stored under the settings lock, so no other change slips in between.
  auto saved = TRY(config::update_config_checked([&](config::Config& c) -> base::Result<void> {
    // The slots are built from c, the config being updated, so the check runs against the latest
    // chords. An error here or below leaves the function before the hot keys are touched.
    canonical = TRY(validate_shortcut(id, chord, shortcut_slots(c), settings::key_label));
    // The desktop keeps it for itself: its keys would reach the desktop as well,
    // or never reach Orvel at all.
    if (auto keys = platform::desktop_keys()) {
      if (auto owner = keys->chord_owner(split_chord_keys(canonical))) {
        base::log_line(fmt::format("shortcut {}: {} is the desktop's {}", id, canonical, *owner));
        return base::fail("{} is taken by the desktop.", chord_label(canonical));
      }
    }
    *chord_field(c, id) = canonical;
    return {};
  }));
  // The running hot keys change after the save has succeeded, and from the config that was saved.
  set_shortcuts(saved);
  base::log_line(fmt::format("shortcut {} is now {}", id, canonical));
  if (id == "hands_free") follow_hands_free(saved);
  return settings::settings_snapshot(saved);
}

base::Result<base::Json> settings_save(std::string_view key, const base::Json& value) {
  TRY(settings::settings_set(key, value));
  retry_taken_keys();
  return settings::settings_get();
}

}  // namespace hotkeys
