#include "history/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <mutex>

#include "base/file.h"
#include "base/log.h"
#include "base/unicode.h"
#include "focus/focus.h"

namespace history {

namespace {

base::Result<bool> has_audio_column(Database& db) {
  auto info = TRY(db.prepare("pragma table_info(history)"));
  while (TRY(info.step())) {
    if (info.text(1).value_or("") == "audio") return true;
  }
  return false;
}

// Opening beside a connection that is just closing can meet a lock that the busy
// handler does not wait for; wait as long as the busy time-out would.
base::Result<void> set_wal_mode(Database& db) {
  base::Clock& clock = base::system_clock();
  base::MonoTime give_up = clock.now() + std::chrono::seconds(5);
  for (;;) {
    auto done = db.exec("pragma journal_mode=WAL");
    if (done || !db.last_error_busy() || clock.now() >= give_up) return done;
    clock.sleep_for(std::chrono::milliseconds(5));
  }
}

base::Result<void> create_schema(Database& db) {
  TRY(db.exec("create table if not exists history (id integer primary key, ts real, app text, seconds real, "
                   "raw text, text text)"));
  if (!TRY(has_audio_column(db))) TRY(db.exec("alter table history add column audio text"));
  // The search pages and the day walk read the rows in time order.
  return db.exec("create index if not exists history_ts on history(ts)");
}

base::Result<void> migrate(Database& db) {
  TRY(set_wal_mode(db));
  // In WAL mode this stays safe against corruption and spares a disk flush per insert.
  TRY(db.exec("pragma synchronous=NORMAL"));
  // Holding the write lock from the column check to the change: two first opens
  // side by side would otherwise both find no audio column and both add it.
  TRY(db.exec("begin immediate"));
  if (auto made = create_schema(db); !made) {
    (void)db.exec("rollback");
    return made;
  }
  return db.exec("commit");
}

// LIKE with "\" as the escape character.
std::string like_pattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// The local midnight that starts t's date, when the zone's rules give one cleanly
// (a midnight skipped by a clock change gives none).
std::optional<double> local_day_start(double t) {
  auto secs = static_cast<std::time_t>(std::floor(t));
  std::tm day{};
  if (::localtime_r(&secs, &day) == nullptr) return std::nullopt;
  std::tm midnight = day;
  midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
  midnight.tm_isdst = -1;
  std::time_t start = std::mktime(&midnight);
  if (start == static_cast<std::time_t>(-1) || start > secs) return std::nullopt;
  auto same_date = [&](std::time_t at) {
    std::tm check{};
    return ::localtime_r(&at, &check) != nullptr && check.tm_year == day.tm_year && check.tm_yday == day.tm_yday;
  };
  if (!same_date(start) || same_date(start - 1)) return std::nullopt;
  return static_cast<double>(start);
}

base::Result<std::optional<double>> single_real(Statement& stmt) {
  std::optional<double> value;
  if (TRY(stmt.step())) value = stmt.real(0);
  TRY(stmt.reset());
  return value;
}

}  // namespace

base::Json history_row_json(const HistoryRow& row) {
  base::Json j = base::Json::object();
  j["id"] = row.id;
  j["ts"] = row.ts;
  j["text"] = row.text;
  j["raw"] = row.raw;
  j["app"] = row.app;
  j["edited"] = row.edited;
  j["failed"] = row.failed;
  return j;
}

base::Result<Database> open_history(const std::filesystem::path& folder) {
  auto file = base::data_file_path(folder / "history.sqlite");
  if (!file) {
    // Opened for every operation: the refusal is logged when it changes.
    static std::mutex m;
    static std::string last;
    std::lock_guard lock(m);
    if (file.error() != last) base::log_line(fmt::format("history: refused {}", file.error()));
    last = file.error();
    return base::fail("{}", file.error());
  }
  auto db = TRY(Database::open(*file));
  TRY(migrate(db));
  return db;
}

namespace {

// The dictation's own connection, kept open: the per-operation connections of
// everything else are then never the last to close, so no close checkpoints the
// log on the dictation's way to the paste, and no open has to replay the log.
struct DictationConnection {
  std::mutex mutex;
  std::filesystem::path folder;
  std::optional<Database> db;
  dev_t device = 0;  // the file it has open: replaced or removed means open again
  ino_t inode = 0;
};

bool same_file(const DictationConnection& kept, const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat((folder / "history.sqlite").c_str(), &st) != 0) return false;
  return st.st_dev == kept.device && st.st_ino == kept.inode;
}

DictationConnection& dictation_connection() {
  static DictationConnection kept;
  return kept;
}

}  // namespace

base::Result<std::int64_t> history_insert_dictation(const std::filesystem::path& folder, std::string_view app,
                                                    std::string_view raw, double seconds, std::string_view text,
                                                    std::string_view audio, const base::Clock& clock) {
  auto& kept = dictation_connection();
  std::lock_guard lock(kept.mutex);
  if (!kept.db || kept.folder != folder || !same_file(kept, folder)) {
    kept.db.reset();
    kept.db = TRY(open_history(folder));
    // Nor does its own commit fold the log in once it grows (every 1000 pages by
    // default): the hourly sweep and the exit do. A refusal only costs speed.
    (void)kept.db->exec("pragma wal_autocheckpoint=0");
    kept.folder = folder;
    struct stat st {};
    if (::stat((folder / "history.sqlite").c_str(), &st) == 0) {
      kept.device = st.st_dev;
      kept.inode = st.st_ino;
    }
  }
  auto id = history_insert(*kept.db, app, raw, seconds, text, audio, clock);
  if (!id) kept.db.reset();  // opened afresh next time
  return id;
}

namespace {
std::atomic<std::uint64_t> g_writes{0};
}  // namespace
std::uint64_t history_writes() { return g_writes.load(std::memory_order_acquire); }
void note_history_write() { g_writes.fetch_add(1, std::memory_order_acq_rel); }

base::Result<void> history_checkpoint(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(folder / "history.sqlite", ec)) return {};
  auto db = TRY(open_history(folder));
  return db.checkpoint();
}

base::Result<std::int64_t> history_insert(Database& db, std::string_view app, std::string_view raw, double seconds,
                                          std::string_view text, std::string_view audio, const base::Clock& clock) {
  auto stmt = TRY(db.prepare("insert into history (ts, app, seconds, raw, text, audio) values (?1,?2,?3,?4,?5,?6)"));
  TRY(stmt.bind(1, clock.unix_seconds_with_fraction()));
  TRY(stmt.bind(2, app));
  TRY(stmt.bind(3, seconds));
  TRY(stmt.bind(4, raw));
  TRY(stmt.bind(5, text));
  TRY(stmt.bind(6, audio));
  TRY(stmt.step());
  // One statement outside a transaction: committed once it stepped.
  note_history_write();
  return db.last_insert_rowid();
}

base::Result<std::vector<HistoryRow>> history_search(Database& db, std::string_view query, std::int64_t offset,
                                                     std::int64_t maximum) {
  auto stmt = TRY(db.prepare(
      "select id, ts, coalesce(text,''), coalesce(raw,''), coalesce(app,''), coalesce(audio,'') from history\n"
      "          where text like ?1 escape '\\' or raw like ?1 escape '\\' order by ts desc, id desc limit ?2 "
      "offset ?3"));
  TRY(stmt.bind(1, std::string_view(like_pattern(query))));
  TRY(stmt.bind(2, maximum));
  TRY(stmt.bind(3, offset));
  std::vector<HistoryRow> rows;
  while (TRY(stmt.step())) rows.push_back(TRY(read_history_row(stmt)));
  return rows;
}

base::Result<HistoryRow> read_history_row(const Statement& stmt) {
  HistoryRow row;
  row.id = stmt.int64(0).value_or(0);
  row.ts = stmt.real(1).value_or(0.0);
  row.text = stmt.text(2).value_or("");
  row.raw = stmt.text(3).value_or("");
  row.app = focus::app_display_name(stmt.text(4).value_or(""));
  std::string audio = stmt.text(5).value_or("");
  row.edited = !row.text.empty() && !row.raw.empty() && base::trim(row.text) != base::trim(row.raw);
  row.failed = row.text.empty() && !audio.empty();
  return row;
}

base::Result<std::vector<std::int64_t>> collect_row_integers(Statement& stmt) {
  std::vector<std::int64_t> out;
  while (TRY(stmt.step())) out.push_back(stmt.int64(0).value_or(0));
  return out;
}

base::Result<std::int64_t> local_day_number(Database& db, double unix_seconds) {
  auto stmt = TRY(db.prepare("select cast(julianday(date(?1,'unixepoch','localtime')) as integer)"));
  TRY(stmt.bind(1, unix_seconds));
  if (!TRY(stmt.step())) return base::fail("no day number");
  return stmt.int64(0).value_or(0);
}

base::Result<std::vector<std::int64_t>> distinct_local_days(Database& db) {
  auto newest = TRY(db.prepare("select max(ts) from history"));
  auto older = TRY(db.prepare("select max(ts) from history where ts < ?1"));
  auto day_of = TRY(db.prepare("select cast(julianday(date(?1,'unixepoch','localtime')) as integer)"));
  std::vector<std::int64_t> days;
  std::optional<double> t = TRY(single_real(newest));
  while (t) {
    TRY(day_of.bind(1, *t));
    TRY(day_of.step());
    days.push_back(day_of.int64(0).value_or(0));
    TRY(day_of.reset());
    // Without a clean midnight, step to the next older row and ask again.
    TRY(older.bind(1, local_day_start(*t).value_or(*t)));
    t = TRY(single_real(older));
  }
  // A clock change across midnight can bring a date back once.
  std::sort(days.begin(), days.end(), std::greater<>());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days;
}

std::string compact_count(std::int64_t n) {
  if (n <= 999) return fmt::format("{}", n);
  std::string s = fmt::format("{:.1f}", static_cast<double>(n) / 1000.0);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s + "K";
}

std::uint64_t day_streak(std::span<const std::int64_t> days, std::int64_t today) {
  if (days.empty()) return 0;
  std::int64_t newest = days.front();
  if (today != newest && today != newest + 1) return 0;
  std::int64_t expected = newest;
  std::uint64_t n = 0;
  for (std::int64_t day : days) {
    if (day == expected) {
      ++n;
      --expected;
    } else if (day < expected) {
      break;
    }
  }
  return n;
}

std::optional<std::string> last_dictation_text(const std::optional<std::string>& kept) {
  if (kept && !kept->empty()) return *kept;
  auto db = open_history(base::data_dir());
  if (!db) return std::nullopt;
  auto stmt = db->prepare("select text from history order by ts desc, id desc limit 1");
  if (!stmt) return std::nullopt;
  auto has_row = stmt->step();
  if (!has_row || !*has_row) return std::nullopt;
  auto text = stmt->text(0);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace history
