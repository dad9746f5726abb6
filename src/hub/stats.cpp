// The home page's statistics. The all-time word total is kept between calls
// and counted only over rows added since: recounting every row's words takes
// about a hundred milliseconds at 100,000 rows, on the main loop, every time a
// dictation lands while the hub is open.

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>

#include "base/log.h"
#include "base/unicode.h"
#include "history/history.h"
#include "hub/hub.h"

namespace hub {

namespace {

constexpr double kWindowSeconds = 2592000;  // 30 days

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The scalar value starting at s[i] and its length; an invalid byte is one
// character that is not white space.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) return {0xFFFD, 1};
  char32_t c = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, n};
}

struct Window {
  std::int64_t words = 0;
  double seconds = 0;
};

base::Result<Window> window_words(history::Database& db, double cutoff) {
  auto stmt = TRY(db.prepare("select coalesce(seconds,0), coalesce(text,'') from history where ts > ?1"));
  TRY(stmt.bind(1, cutoff));
  Window w;
  while (TRY(stmt.step())) {
    w.seconds += stmt.real(0).value_or(0.0);
    w.words += count_words(stmt.text(1).value_or(""));
  }
  return w;
}

base::Result<std::uint64_t> streak_at(history::Database& db, double now) {
  auto days = TRY(history::distinct_local_days(db));
  auto today = TRY(history::local_day_number(db, now));
  return history::day_streak(days, today);
}

// The newest row a total was counted up to, as far as it tells the row apart.
struct Newest {
  std::int64_t id = 0;
  double ts = 0;
  std::size_t text_hash = 0;
  bool operator==(const Newest&) const = default;
};

// What the kept total was counted over: `rows` rows up to `newest`, in this file.
struct KeptTotal {
  dev_t device = 0;
  ino_t inode = 0;
  Newest newest;
  std::int64_t rows = 0;
  std::int64_t words = 0;
};

std::mutex kept_mutex;
std::optional<KeptTotal> kept;
// Raised by every forget, so a count that ran across one is not kept.
std::uint64_t kept_generation = 0;

std::optional<std::pair<dev_t, ino_t>> file_identity() {
  struct stat st {};
  if (::stat((base::data_dir() / "history.sqlite").c_str(), &st) != 0) return std::nullopt;
  return std::pair(st.st_dev, st.st_ino);
}

std::size_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

base::Result<std::optional<Newest>> row_at(history::Database& db, std::int64_t id) {
  auto stmt = TRY(db.prepare("select coalesce(ts,0), coalesce(text,'') from history where id=?1"));
  TRY(stmt.bind(1, id));
  if (!TRY(stmt.step())) return std::optional<Newest>();
  return std::optional<Newest>(Newest{id, stmt.real(0).value_or(0.0), text_hash(stmt.text(1).value_or(""))});
}

base::Result<std::int64_t> single_int(history::Database& db, std::string_view sql) {
  auto stmt = TRY(db.prepare(sql));
  if (!TRY(stmt.step())) return 0;
  return stmt.int64(0).value_or(0);
}

// Words of the rows after an id: their count and the newest of them.
struct Added {
  std::int64_t rows = 0;
  std::int64_t words = 0;
  Newest newest;
};

base::Result<Added> words_after(history::Database& db, std::int64_t after_id) {
  auto stmt = TRY(db.prepare("select id, coalesce(ts,0), coalesce(text,'') from history where id > ?1 order by id"));
  TRY(stmt.bind(1, after_id));
  Added a;
  while (TRY(stmt.step())) {
    std::string text = stmt.text(2).value_or("");
    ++a.rows;
    a.words += count_words(text);
    a.newest = Newest{stmt.int64(0).value_or(0), stmt.real(1).value_or(0.0), text_hash(text)};
  }
  return a;
}

// The all-time total: the kept one plus the new rows' words while the rows it
// counted are still there unchanged as far as ids, count and the newest stamp
// tell; counted afresh otherwise (a clear, retention, another file).
base::Result<std::int64_t> word_total(history::Database& db) {
  auto identity = file_identity();
  std::optional<KeptTotal> before;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(kept_mutex);
    before = kept;
    generation = kept_generation;
  }
  auto keep = [&](std::optional<KeptTotal> next) {
    std::lock_guard lock(kept_mutex);
    if (kept_generation == generation) kept = std::move(next);
  };
  const std::int64_t rows_now = TRY(single_int(db, "select count(*) from history"));
  if (before && identity && before->device == identity->first && before->inode == identity->second) {
    auto newest = TRY(row_at(db, before->newest.id));
    const bool unchanged = before->rows == 0 ? before->newest.id == 0 : newest == before->newest;
    if (unchanged) {
      Added added = TRY(words_after(db, before->newest.id));
      if (before->rows + added.rows == rows_now) {
        KeptTotal next = *before;
        next.rows = rows_now;
        next.words += added.words;
        if (added.rows > 0) next.newest = added.newest;
        keep(next);
        return next.words;
      }
    }
  }
  Added all = TRY(words_after(db, std::numeric_limits<std::int64_t>::min()));
  if (identity && all.rows == rows_now) {
    keep(KeptTotal{identity->first, identity->second, all.newest, all.rows, all.words});
  } else {
    keep(std::nullopt);
  }
  return all.words;
}

}  // namespace

std::int64_t count_words(std::string_view s) {
  std::int64_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    bool space;
    if (b < 0x80) {
      space = ascii_space(b);
      ++i;
    } else {
      auto [c, n] = decode(s, i);
      space = base::is_white_space(c);
      i += n;
    }
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::int64_t words_per_minute(double words, double seconds) {
  if (!(seconds > 0)) return 0;
  double v = words / seconds * 60.0;
  if (std::isnan(v)) return 0;
  // 2^63 is the first value out of range.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return std::llround(v);
}

base::Json hub_stats_json(const HubStats& stats) {
  base::Json j = base::Json::object();
  j["words"] = history::compact_count(stats.words);
  j["wpm"] = stats.wpm;
  j["streak"] = stats.streak;
  return j;
}

base::Result<HubStats> scan_hub_stats(history::Database& db, double now) {
  const double cutoff = now - kWindowSeconds;
  auto stmt = TRY(db.prepare("select ts, coalesce(seconds,0), coalesce(text,'') from history"));
  HubStats out;
  Window w;
  while (TRY(stmt.step())) {
    std::int64_t words = count_words(stmt.text(2).value_or(""));
    out.words += words;
    if (stmt.real(0).value_or(0.0) > cutoff) {
      w.words += words;
      w.seconds += stmt.real(1).value_or(0.0);
    }
  }
  out.wpm = words_per_minute(static_cast<double>(w.words), w.seconds);
  auto days_stmt = TRY(db.prepare(history::kDistinctDaysSql));
  auto days = TRY(history::collect_row_integers(days_stmt));
  out.streak = history::day_streak(days, TRY(history::local_day_number(db, now)));
  return out;
}

base::Result<HubStats> hub_stats_at(history::Database& db, double now) {
  HubStats out;
  out.words = TRY(word_total(db));
  Window w = TRY(window_words(db, now - kWindowSeconds));
  out.wpm = words_per_minute(static_cast<double>(w.words), w.seconds);
  out.streak = TRY(streak_at(db, now));
  return out;
}

base::Result<base::Json> hub_stats() {
  auto db = TRY(hub_open_history());
  return hub_stats_json(TRY(hub_stats_at(db, base::system_clock().unix_seconds_with_fraction())));
}

void forget_word_total() {
  std::lock_guard lock(kept_mutex);
  kept.reset();
  ++kept_generation;
}

}  // namespace hub
