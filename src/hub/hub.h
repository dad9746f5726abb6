#pragma once
// The hub window's commands: its start-up record, the history list, the home
// statistics, the change marker, copy and paste of a text, the retry of a
// failed row, hints, the page's own window buttons and the data folder; and
// show_hub, the one way the rest of the program brings the hub to the front.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "history/sqlite.h"

namespace config {
struct Config;
}

namespace webshell {
class App;
struct CommandContext;
}

namespace hub {

inline constexpr std::string_view kHubLabel = "main";
inline constexpr std::int64_t kPageRows = 300;

// The data folder's history, opened afresh for one command.
[[nodiscard]] base::Result<history::Database> hub_open_history();

// HubInfo: {"name", "hold", "hands_free", "dismissed", "demo", "mac",
// "onboarding", "onboarding_state", "keys_ready", "mac_perms", "perm_actions",
// "keys_route"}.
base::Json hub_info();
// The greeting's name from the setting and the environment's USERNAME / USER.
std::string greeting_name(const config::Config& settings);

// HistoryPage: {"rows", "more"}; a negative offset skips nothing.
[[nodiscard]] base::Result<base::Json> hub_history(std::string_view query, std::int64_t offset);

// HubStats: {"words", "wpm", "streak"}.
struct HubStats {
  std::int64_t words = 0;  // all time
  std::int64_t wpm = 0;
  std::uint64_t streak = 0;
  bool operator==(const HubStats&) const = default;
};
base::Json hub_stats_json(const HubStats& stats);
// The statistics at `now` (unix seconds) over every row, one plain pass; the
// measure the cached form must equal.
[[nodiscard]] base::Result<HubStats> scan_hub_stats(history::Database& db, double now);
// The same, with the all-time word total kept between calls and counted only
// over rows added since; anything else that changed the rows counts afresh.
[[nodiscard]] base::Result<HubStats> hub_stats_at(history::Database& db, double now);
[[nodiscard]] base::Result<base::Json> hub_stats();
// After a row's text changed in place (a retry), the kept total is counted again.
void forget_word_total();

// Runs of characters that are not White_Space.
std::int64_t count_words(std::string_view utf8);
// Words per minute, rounded half away from zero; saturates, NaN gives 0.
std::int64_t words_per_minute(double words, double seconds);

// "{max id}:{rows}", "" when the history cannot be read.
std::string hub_pulse();

[[nodiscard]] base::Result<void> hub_copy(std::string_view text);
void hub_paste(const webshell::CommandContext& ctx, std::string_view text);
// Blocks for the whole upload: runs on the framework's pool for blocking work.
[[nodiscard]] base::Result<std::string> hub_retry(std::int64_t id);
void hub_dismiss(std::string_view id);
void hub_win(const webshell::CommandContext& ctx, std::string_view action);
void open_data_folder();

// Arms the once-per-version update notice, then brings the window "main" up:
// unminimise, show, focus; in the hub demo only shown.
void show_hub(webshell::App& app);
// Shows a window without unminimising or focusing it.
void show_window(webshell::App& app, std::string_view label);

// The hub demo's data: the seeded rows (only into an empty history) and the
// vocabulary, or an emptied vocabulary with `empty`.
[[nodiscard]] base::Result<void> seed_demo_history(history::Database& db);
void apply_demo_vocabulary(config::Config& settings, bool empty);
// Seeds the data folder's history and rewrites its vocabulary; errors are logged.
void prepare_hub_demo(bool empty);

}  // namespace hub
