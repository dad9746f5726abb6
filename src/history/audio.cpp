// Kept recordings: the guard on stored paths and the hourly audio retention.

#include <sys/stat.h>

#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "history/history.h"

namespace history {

namespace fs = std::filesystem;

fs::path audio_dir() { return base::data_dir() / "audio"; }

namespace {

std::optional<fs::path> inside_audio_dir(std::string_view stored_path) {
  fs::path path(stored_path);
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(audio_dir(), ec);
  if (ec) return std::nullopt;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec || resolved.parent_path() != dir || resolved.filename().empty()) return std::nullopt;
  return resolved;
}

}  // namespace

std::optional<fs::path> resolve_recording(std::string_view stored_path) {
  if (stored_path.empty()) return std::nullopt;
  auto resolved = inside_audio_dir(stored_path);
  if (!resolved) base::log_line(fmt::format("history: {} is outside the audio folder, left alone", stored_path));
  return resolved;
}

bool remove_recording(std::string_view stored_path) {
  auto resolved = resolve_recording(stored_path);
  if (!resolved) return false;
  std::error_code ec;
  return fs::remove(*resolved, ec);
}

namespace {

// The rows whose recordings are older than the cut-off; an error leaves none.
std::vector<std::pair<std::int64_t, std::string>> expired_recordings(Statement& stmt, double cutoff) {
  std::vector<std::pair<std::int64_t, std::string>> pairs;
  if (!stmt.bind(1, cutoff)) return {};
  for (;;) {
    auto row = stmt.step();
    if (!row) return {};
    if (!*row) return pairs;
    pairs.emplace_back(stmt.int64(0).value_or(0), stmt.text(1).value_or(""));
  }
}

// Removes the "*.wav" files of the audio folder last modified before the cut-off,
// also those no row names. Symbolic links are judged by their own time.
std::uint64_t sweep_audio_folder(double cutoff) {
  std::int64_t limit_ns = cutoff < 0 ? 0 : static_cast<std::int64_t>(cutoff * 1e9);
  std::uint64_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(audio_dir(), ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    const fs::path& path = entry.path();
    if (path.extension() != ".wav") continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (mtime_ns >= limit_ns) continue;
    std::error_code rm;
    if (fs::remove(path, rm)) ++removed;
  }
  return removed;
}

}  // namespace

std::uint64_t audio_retention_pass(const base::Clock& clock) {
  std::uint32_t days = config::audio_keep_days(config::load_config());
  if (auto db = open_history(base::data_dir())) {
    double cutoff = clock.unix_seconds_with_fraction() - static_cast<double>(days) * 86400.0;
    if (auto stmt = db->prepare("select id, audio from history where coalesce(audio,'') <> '' and ts < ?1")) {
      auto pairs = expired_recordings(*stmt, cutoff);
      for (const auto& [id, path] : pairs) {
        remove_recording(path);
        // The column is cleared even when the file could not be removed.
        if (auto clear = db->prepare("update history set audio='' where id=?1")) {
          if (clear->bind(1, id)) (void)clear->step();
        }
      }
      std::uint64_t count = pairs.size() + sweep_audio_folder(cutoff);
      if (count > 0) base::log_line(fmt::format("deleted {} audio files older than {} days", count, days));
      apply_history_retention(config::load_config(), clock);
      return count;
    }
  }
  apply_history_retention(config::load_config(), clock);
  return 0;
}

void audio_retention_loop(std::stop_token stop, base::Clock& clock) {
  for (;;) {
    try {
      audio_retention_pass(clock);
      if (auto done = history_checkpoint(base::data_dir()); !done) {
        base::log_line(fmt::format("history: checkpoint: {}", done.error()));
      }
    } catch (const std::exception& e) {
      base::log_line(fmt::format("audio retention: {}", e.what()));
    } catch (...) {
      base::log_line("audio retention: unknown failure");
    }
    if (!clock.sleep_for(std::chrono::hours(1), stop)) return;
  }
}

}  // namespace history
