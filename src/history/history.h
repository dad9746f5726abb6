#pragma once
// The dictation history: "history.sqlite" in the data folder and the kept
// recordings in its "audio" folder. Every operation opens its own connection.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "history/sqlite.h"

namespace config {
struct Config;
}

namespace history {

// One stored dictation as the hub and the export read it; no recording path.
struct HistoryRow {
  std::int64_t id = 0;
  double ts = 0;
  std::string text;
  std::string raw;
  std::string app;  // display name
  bool edited = false;
  bool failed = false;
};

// {"id", "ts", "text", "raw", "app", "edited", "failed"} in this order.
base::Json history_row_json(const HistoryRow& row);

// Opens (creating) "history.sqlite" in the folder in WAL mode and creates or
// migrates the table.
[[nodiscard]] base::Result<Database> open_history(const std::filesystem::path& folder);

// Moves the write-ahead log into the database file: hourly and at exit, never
// on a dictation's way to the paste. Nothing happens without a history file.
[[nodiscard]] base::Result<void> history_checkpoint(const std::filesystem::path& folder);

// Stores one row stamped with the clock's current time; answers its id.
[[nodiscard]] base::Result<std::int64_t> history_insert(Database& db, std::string_view app, std::string_view raw,
                                                        double seconds, std::string_view text, std::string_view audio,
                                                        const base::Clock& clock = base::system_clock());

// Stores the dictation's row on a connection the process keeps open for it
// (opened again when the folder changes or a write failed), so neither its open
// nor any close on the way to the paste folds the write-ahead log into the file;
// history_checkpoint does that off the path.
[[nodiscard]] base::Result<std::int64_t> history_insert_dictation(const std::filesystem::path& folder,
                                                                  std::string_view app, std::string_view raw,
                                                                  double seconds, std::string_view text,
                                                                  std::string_view audio,
                                                                  const base::Clock& clock = base::system_clock());

// Rows whose text or raw contains the query (ASCII case-insensitive), newest first.
[[nodiscard]] base::Result<std::vector<HistoryRow>> history_search(Database& db, std::string_view query,
                                                                   std::int64_t offset, std::int64_t maximum);

// Reads the current row of a statement with the columns id, ts, text, raw, app, audio.
[[nodiscard]] base::Result<HistoryRow> read_history_row(const Statement& stmt);

// Statistics helpers of the hub.
[[nodiscard]] base::Result<std::vector<std::int64_t>> collect_row_integers(Statement& stmt);
[[nodiscard]] base::Result<std::int64_t> local_day_number(Database& db, double unix_seconds);
std::string compact_count(std::int64_t n);
std::uint64_t day_streak(std::span<const std::int64_t> days_newest_first, std::int64_t today);
// The statement of the distinct local day numbers of all rows, newest first.
inline constexpr std::string_view kDistinctDaysSql =
    "select distinct cast(julianday(date(ts,'unixepoch','localtime')) as integer) d from history order by d desc";
// The same numbers as kDistinctDaysSql gives (rows without a time left out), found
// by jumping from day to day along the time index: a few queries per day instead
// of a local-time conversion per row.
[[nodiscard]] base::Result<std::vector<std::int64_t>> distinct_local_days(Database& db);

// The controller's own copy when it has one, else the newest stored text; an
// empty text or any failure gives nothing.
std::optional<std::string> last_dictation_text(const std::optional<std::string>& kept);

// What a retry makes of a row's kept recording (its WAV bytes) for the row's
// application: the raw and cleaned texts, or nothing when nothing was heard.
struct RetriedText {
  std::string raw;
  std::string text;
};
using RetryStep = std::function<base::Result<std::optional<RetriedText>>(
    const config::Config& settings, const std::string& wav, const std::string& app)>;

// Transcribes a row's kept recording again through `step` (the relay and the
// clean-up sit above this module) and stores the new texts.
[[nodiscard]] base::Result<std::string> retry_history_row(std::int64_t id, const RetryStep& step);

// A count of this process's writes that add or remove rows (taken after they
// are committed): the hub's once-a-second poll compares it instead of reading
// the file. Writers outside this process are not seen.
std::uint64_t history_writes();
void note_history_write();
// Command "history_clear": every row and every recording goes; answers null.
[[nodiscard]] base::Result<base::Json> history_clear();

// Kept recordings live only in <data>/audio; nothing outside it is ever read or
// removed through a stored path.
std::filesystem::path audio_dir();
// The stored path resolved, when it names an entry inside the audio folder; a
// path elsewhere is logged.
std::optional<std::filesystem::path> resolve_recording(std::string_view stored_path);
// Removes a recording named by a row; a path outside the audio folder is left
// alone. True when a file was removed.
bool remove_recording(std::string_view stored_path);

// Removes the rows (and the recordings they name) older than the "history"
// setting allows: "day" keeps 24 hours, "never" nothing, anything else all.
void apply_history_retention(const config::Config& cfg, const base::Clock& clock = base::system_clock());

// What a killed run leaves in the audio folder: temporary files of a recording cut
// off (older than kTempLeftoverSeconds) and recordings no row names (older than
// kOrphanSeconds, and only when the history can be read); an older build's
// folder and files made private. Runs once as the retention thread starts.
inline constexpr double kTempLeftoverSeconds = 600;
inline constexpr double kOrphanSeconds = 86400;
struct AudioSweep {
  std::uint64_t temporary = 0;
  std::uint64_t unnamed = 0;
  std::uint64_t tightened = 0;
};
AudioSweep sweep_audio_leftovers(const base::Clock& clock = base::system_clock());
// One pass of the audio retention; answers the number of recordings removed.
std::uint64_t audio_retention_pass(const base::Clock& clock = base::system_clock());
// The audio retention thread: a pass at once, then one an hour, until stopped.
void audio_retention_loop(std::stop_token stop, base::Clock& clock = base::system_clock());

}  // namespace history
