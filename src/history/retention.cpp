/*
 * Turns the history setting into a cutoff time, removes the recordings that older rows name, then
 * deletes those rows; a database failure ends the pass without a log line.
 */
#include <string>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "history/history.h"

namespace history {

void apply_history_retention(const config::Config& cfg, const base::Clock& clock) {
  double span = 0;
  if (cfg.history == "never") {
    span = 0;
  } else if (cfg.history == "day") {
    span = 86400;
  } else {
    return;
  }
  // With "day" at 200000 the cutoff is 113600; a row stamped exactly 113600 stays, as both queries
  // compare strictly.
  double cutoff = clock.unix_seconds_with_fraction() - span;
  auto db = open_history(base::data_dir());
  if (!db) return;

  // Collected before the delete, because afterwards no row names these files.
  std::vector<std::string> paths;
  if (auto stmt = db->prepare("select audio from history where coalesce(audio,'') <> '' and ts < ?1")) {
    bool ok = static_cast<bool>(stmt->bind(1, cutoff));
    while (ok) {
      auto row = stmt->step();
      if (!row) {
        paths.clear();  // a failed query removes no files; the rows still go
        break;
      }
      if (!*row) break;
      paths.push_back(stmt->text(0).value_or(""));
    }
    if (!ok) paths.clear();
  }
  for (const auto& path : paths) remove_recording(path);

  auto del = db->prepare("delete from history where ts < ?1");
  if (!del || !del->bind(1, cutoff) || !del->step()) return;
  // A pass that deletes nothing leaves the write count alone, so the hub's poll sees no change.
  if (std::int64_t n = db->changes(); n > 0) {
    note_history_write();
    base::log_line(fmt::format("history: {} dictations deleted (kept {})", n, cfg.history));
  }
}

}  // namespace history
