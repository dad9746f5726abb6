// Kept recordings: the guard on stored paths and the hourly audio retention.

#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file.h"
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

// The file names of the recordings the rows name; nothing when the history cannot be read.
std::optional<std::set<std::string>> named_recordings() {
  auto db = open_history(base::data_dir());
  if (!db) return std::nullopt;
  auto stmt = db->prepare("select audio from history where coalesce(audio,'') <> ''");
  if (!stmt) return std::nullopt;
  std::set<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::nullopt;
    if (!*row) return names;
    names.insert(fs::path(stmt->text(0).value_or("")).filename().string());
  }
}

}  // namespace

AudioSweep sweep_audio_leftovers(const base::Clock& clock) {
  AudioSweep swept;
  const fs::path dir = audio_dir();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return swept;
  if ((st.st_mode & 077) != 0) {
    base::tighten_folder(dir);
    ++swept.tightened;
  }
  const double now = clock.unix_seconds_with_fraction();
  const auto names = named_recordings();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // links and folders are left alone
    const double age = now - (static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
    const std::string name = path.filename().string();
    std::error_code rm;
    if (name.find(".wav.tmp-") != std::string::npos) {
      // A write still going on lasts seconds; one this old was cut off by a kill.
      if (age > kTempLeftoverSeconds && fs::remove(path, rm)) ++swept.temporary;
      continue;
    }
    if (path.extension() != ".wav") continue;
    if (names && !names->contains(name) && age > kOrphanSeconds) {
      if (fs::remove(path, rm)) ++swept.unnamed;
      continue;
    }
    if (base::tighten_file(path)) ++swept.tightened;
  }
  if (swept.temporary + swept.unnamed + swept.tightened > 0) {
    base::log_line(fmt::format("audio: removed {} unfinished and {} unlisted recordings, made {} private",
                               swept.temporary, swept.unnamed, swept.tightened));
  }
  return swept;
}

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
  try {
    (void)sweep_audio_leftovers(clock);
  } catch (const std::exception& e) {
    base::log_line(fmt::format("audio sweep: {}", e.what()));
  }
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
