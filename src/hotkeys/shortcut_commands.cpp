// The hub's shortcut commands that read and write the settings.

#include <fmt/format.h>

#include "base/log.h"
#include "config/config.h"
#include "hotkeys/shortcut.h"
#include "platform/desktop_keys.h"
#include "settings/settings.h"

namespace hotkeys {

namespace {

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
  const base::Json snapshot = settings::settings_snapshot(cfg);
  for (const auto& row : snapshot["shortcuts"]) {
    auto id = row.value("id", "");
    slots.push_back({id, row.value("label", ""), settings::shortcut_chord(cfg, id)});
  }
  return slots;
}

}  // namespace

base::Json shortcut_poll() {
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
  std::string canonical;
  // Checked and stored under the settings lock, so no other change slips in between.
  auto saved = TRY(config::update_config_checked([&](config::Config& c) -> base::Result<void> {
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
  set_shortcuts(saved);
  base::log_line(fmt::format("shortcut {} is now {}", id, canonical));
  return settings::settings_snapshot(saved);
}

}  // namespace hotkeys
