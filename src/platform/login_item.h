#pragma once
// Start at login: an XDG autostart entry "<label>.desktop" in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

std::filesystem::path autostart_dir();
std::filesystem::path login_item_file(std::string_view label);
bool login_item_present(std::string_view label);
// The entry's text for starting the program at the path.
[[nodiscard]] base::Result<std::string> autostart_entry(const std::filesystem::path& program);
// What failed, with the system's error text, so callers can word it.
enum class LoginItemError { Program, Folder, Change };
struct LoginItemFailure {
  LoginItemError kind;
  std::string text;
};
// on: writes the entry for the running program; off: removes it (absent counts as done).
[[nodiscard]] std::expected<void, LoginItemFailure> switch_login_item(std::string_view label, bool on);

}  // namespace platform
