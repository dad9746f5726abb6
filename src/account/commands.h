#pragma once
// The hub's account and Vesk key commands, the data export and the account status loop.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace config {
struct Config;
}

namespace account {

// A command's answer, or its failure (a text, or a SignInError object).
using CommandAnswer = std::expected<base::Json, base::Json>;

base::Json account_state();
void account_open(std::string_view what);
CommandAnswer account_send_code(std::string_view email, bool resend);
CommandAnswer account_verify(std::string_view email, std::string_view code);
base::Json account_refresh();
base::Json account_signout();
base::Result<base::Json> account_remove_device(std::string_view id);
base::Result<base::Json> account_delete(std::string_view email);
// {"path": the written file}.
base::Result<base::Json> account_export();

// The Vesk key's commands: {"state": "nokey" | "offline" | "connected", "token": bool}.
base::Json cloud_status();
[[nodiscard]] base::Result<base::Json> cloud_set_key(std::string_view key);
base::Json cloud_status_word(const config::Config& cfg);

// YYYY-MM-DD in UTC of whole unix seconds.
std::string civil_date(std::uint64_t unix_seconds);
// The person's download folder: XDG_DOWNLOAD_DIR of "user-dirs.dirs", else "$HOME/Downloads".
std::filesystem::path download_dir();

// How the probe of "/auth/code" with {} sets `accounts`: 0, 1 or 2.
std::uint8_t probe_outcome(long status);
// One pass at once, then one every 60 s, until stopped.
void account_status_loop(std::stop_token stop, base::Clock& clock = base::system_clock());
// Starts the loop once per process; it is stopped and joined at exit.
void start_account_status_loop();

}  // namespace account
