#pragma once
// The settings commands of the hub ("settings_get", "settings_set",
// "autostart_get", "autostart_set") and the login item.
// Handlers answer the JSON value the page receives, or the error text it shows.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "orvel_version.h"

namespace config {
struct Config;
}

namespace settings {

// The application manifest's "version", through the build.
inline constexpr std::string_view kVersion = ORVEL_VERSION;

// The object the hub renders; keys in a fixed order.
base::Json settings_snapshot(const config::Config& cfg);

std::string key_label(std::string_view name);
// The chord text of the setting named by the action id; an unknown id gives the mouse button's.
std::string shortcut_chord(const config::Config& cfg, std::string_view id);
[[nodiscard]] base::Result<bool> parse_on_off(const base::Json& value);
bool is_known_language(std::string_view code);

// Command handlers.
base::Json settings_get();
[[nodiscard]] base::Result<base::Json> settings_set(std::string_view key, const base::Json& value);
[[nodiscard]] base::Result<base::Json> autostart_set(bool on);
// Whether the autostart entry exists now: the one state of start at login.
bool autostart_get();

// The login item of the label in use ("com.orvel.desktop", or
// "com.orvel.desktop.demo" in the hub demo).
std::string login_item_label(bool demo);
std::filesystem::path login_item_path(bool demo);
bool login_item_exists(bool demo);
// Every change (or refused change) from any place tells the listener, which
// start-up points at the tray's menu.
[[nodiscard]] base::Result<void> set_login_item(bool demo, bool on);
void set_login_item_listener(std::function<void()> listener);

}  // namespace settings
