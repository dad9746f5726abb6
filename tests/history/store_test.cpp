#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <thread>
#include <vector>

#include "config/config.h"
#include "history/history.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

base::FakeClock clock_at(double unix_seconds) {
  return base::FakeClock(
      false, std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                 std::chrono::duration<double>(unix_seconds))));
}

class Store : public scratch::ScratchTest {
 protected:
  history::Database db() {
    auto opened = history::open_history(data_);
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  }
  // Rows inserted without a time share the same ts, so they tie in the newest-first order and the
  // larger id comes first.
  std::int64_t insert(std::string_view text, std::string_view raw = "", double ts = 1'700'000'000,
                      std::string_view audio = "", std::string_view app = "slack") {
    auto conn = db();
    auto id = history::history_insert(conn, app, raw, 1.5, text, audio, clock_at(ts));
    EXPECT_TRUE(id) << id.error();
    return id.value_or(-1);
  }
  void exec(std::string_view sql) {
    auto conn = db();
    auto done = conn.exec(sql);
    ASSERT_TRUE(done) << done.error();
  }
  std::vector<std::int64_t> search_ids(std::string_view query, std::int64_t offset = 0, std::int64_t max = 301) {
    auto conn = db();
    auto rows = history::history_search(conn, query, offset, max);
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::int64_t> ids;
    for (const auto& r : rows.value_or(std::vector<history::HistoryRow>{})) ids.push_back(r.id);
    return ids;
  }
};

// The person's link to a history kept elsewhere is opened through, written, and
// stays a link; a link to another user's file is refused and the log says why.
TEST_F(Store, the_persons_link_to_the_history_is_used_and_another_users_is_refused) {
  const auto elsewhere = root_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_TRUE(history::open_history(elsewhere));
  const auto link = data_ / "history.sqlite";
  std::filesystem::create_symlink(elsewhere / "history.sqlite", link);
  const auto id = insert("through the link");
  EXPECT_EQ(search_ids(""), std::vector<std::int64_t>{id});
  ASSERT_TRUE(history::history_checkpoint(data_));
  EXPECT_EQ(std::filesystem::symlink_status(link).type(), std::filesystem::file_type::symlink);
  auto direct = history::open_history(elsewhere);
  ASSERT_TRUE(direct);
  auto rows = history::history_search(*direct, "", 0, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().text, "through the link");

  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file takes root";
  ASSERT_EQ(::chown((elsewhere / "history.sqlite").c_str(), 65534, 65534), 0);
  auto refused = history::open_history(data_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("a link to another user's file"), std::string::npos) << refused.error();
  const auto log = base::read_file(data_ / "vesk.log").value_or("");
  EXPECT_NE(log.find("history: refused"), std::string::npos) << log;
}

TEST_F(Store, older_table_without_audio_gains_the_column_and_reads_as_not_failed) {
  {
    auto old = history::Database::open(data_ / "history.sqlite");
    ASSERT_TRUE(old);
    ASSERT_TRUE(
        old->exec("create table history (id integer primary key, ts real, app text, seconds real, "
                  "raw text, text text)"));
    ASSERT_TRUE(old->exec("insert into history (ts, app, seconds, raw, text) values (5, 'code', 1, 'r', '')"));
  }
  auto conn = db();
  auto mode = conn.prepare("pragma journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(mode->text(0), "wal");
  auto rows = history::history_search(conn, "", 0, 10);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE((*rows)[0].failed);
  EXPECT_EQ((*rows)[0].app, "VS Code");
  // A second open finds the column and leaves the table as it is.
  EXPECT_TRUE(history::open_history(data_));
  EXPECT_EQ(search_ids("").size(), 1u);
}

TEST_F(Store, search_escapes_like_wildcards_and_folds_ascii_case_only) {
  std::int64_t percent = insert("50% off");
  std::int64_t plain = insert("5000 off");
  std::int64_t underscore = insert("a_b");
  std::int64_t axb = insert("axb");
  std::int64_t backslash = insert("back\\slash");
  std::int64_t hello = insert("Hello there");
  // SQLite's LIKE folds only the letters A to Z by default, so É and é stay different characters.
  std::int64_t accent = insert("ÉCOLE");
  // With an empty text this row can be found only through raw, which shows that a query looks at
  // both columns.
  std::int64_t raw_only = insert("", "raw says 50%");
  struct Case {
    const char* name;
    const char* query;
    std::vector<std::int64_t> ids;  // newest first: same ts, so larger id first
  };
  // "5000 off" and "axb" are there as decoys: with live wildcards, 50% would also find the first
  // and a_b the second. In the backslash case the query is the three characters k\s, which occur
  // in back\slash.
  const Case cases[] = {
      {"percent is literal", "50%", {raw_only, percent}},
      {"underscore is literal", "a_b", {underscore}},
      {"backslash matches a backslash", "k\\s", {backslash}},
      {"ascii case folds", "hELLO", {hello}},
      {"non-ascii case does not fold", "école", {}},
      {"non-ascii exact", "ÉCOLE", {accent}},
      {"plain substring", "00 o", {plain}},
      {"x is not a wildcard target", "x", {axb}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_ids(c.query), c.ids);
  }
}

TEST_F(Store, empty_query_pages_newest_first_with_ties_broken_by_id) {
  std::int64_t old = insert("old", "", 100);
  std::int64_t a = insert("a", "", 200);
  std::int64_t b = insert("b", "", 200);
  std::int64_t newest = insert("new", "", 300);
  exec("insert into history (ts) values (400)");  // neither text nor raw: never listed
  EXPECT_EQ(search_ids(""), (std::vector<std::int64_t>{newest, b, a, old}));
  // Offset 1 skips the newest row and the limit of 2 ends the page before the oldest. Offset 4
  // lies just past the four listed rows and gives an empty page, not an error.
  EXPECT_EQ(search_ids("", 1, 2), (std::vector<std::int64_t>{b, a}));
  EXPECT_EQ(search_ids("", 4, 2), (std::vector<std::int64_t>{}));
}

TEST_F(Store, rows_read_back_with_flags_and_display_names) {
  struct Case {
    const char* name;
    const char* text;
    const char* raw;
    const char* audio;
    bool edited;
    bool failed;
  };
  // A row counts as edited when both texts are present and differ after trimming: " hi " and
  // "hi\n" both trim to "hi", so the first case is not edited. It counts as failed when the texts
  // are empty and a recording path is stored; the path alone decides, as the test creates no such
  // file.
  const Case cases[] = {
      {"same after trim", " hi ", "hi\n", "", false, false},
      {"changed by clean-up", "Hi.", "hi", "", true, false},
      {"failed with recording", "", "", "/x.wav", false, true},
      {"recording gone after failure", "", "", "", false, false},
      {"raw missing", "text", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = insert(c.text, c.raw, 1'700'000'000, c.audio, "WINWORD.exe");
    auto conn = db();
    // The two cases with empty texts are still listed here, unlike the row in the paging test,
    // whose texts are NULL.
    auto rows = history::history_search(conn, "", 0, 1);
    ASSERT_TRUE(rows && rows->size() == 1u);
    const auto& row = rows->front();
    EXPECT_EQ(row.id, id);
    EXPECT_EQ(row.text, c.text);
    EXPECT_EQ(row.raw, c.raw);
    EXPECT_EQ(row.app, "Word");
    EXPECT_EQ(row.edited, c.edited);
    EXPECT_EQ(row.failed, c.failed);
    // Empties the table so that the single row asked for can only be the current case's.
    exec("delete from history");
  }
}

TEST_F(Store, null_columns_read_as_empty_and_zero) {
  exec("insert into history (id) values (7)");
  auto conn = db();
  auto stmt = conn.prepare("select id, ts, text, raw, app, audio from history");
  ASSERT_TRUE(stmt && *stmt->step());
  auto row = history::read_history_row(*stmt);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, 7);
  EXPECT_EQ(row->ts, 0.0);
  EXPECT_EQ(row->text, "");
  EXPECT_FALSE(row->failed);
  // Comparing the dumped string pins the key order and the 0.0 form of a real number. The
  // recording path is not part of the JSON; it shows only through the failed flag.
  EXPECT_EQ(base::dump_compact(history::history_row_json(*row)),
            R"({"id":7,"ts":0.0,"text":"","raw":"","app":"","edited":false,"failed":false})");
}

TEST_F(Store, insert_stamps_the_clock_time_with_fraction) {
  auto conn = db();
  auto id = history::history_insert(conn, "mail", "r", 2.25, "t", "", clock_at(1'700'000'000.5));
  ASSERT_TRUE(id);
  auto stmt = conn.prepare("select ts, app, seconds, raw, text, audio from history where id=?1");
  ASSERT_TRUE(stmt && stmt->bind(1, *id) && *stmt->step());
  // A half is exact in binary, so a stamp cut to whole seconds would miss by 0.5.
  EXPECT_DOUBLE_EQ(*stmt->real(0), 1'700'000'000.5);
  EXPECT_EQ(stmt->text(1), "mail");
  EXPECT_EQ(stmt->real(2), 2.25);
  EXPECT_EQ(stmt->text(5), "");
}

TEST_F(Store, writers_on_their_own_connections_wait_for_each_other) {
  // A connection per round makes the two threads meet while opening the database as well as while
  // inserting. ASSERT_TRUE leaves only this lambda, so a writer that stops early also shows up as
  // missing rows in the final count.
  auto writer = [this](std::string_view app) {
    for (int i = 0; i < 30; ++i) {
      auto conn = history::open_history(data_);
      ASSERT_TRUE(conn) << conn.error();
      auto id = history::history_insert(*conn, app, "r", 1, "t", "");
      ASSERT_TRUE(id) << id.error();
    }
  };
  {
    // Both threads are joined at the closing brace, before the rows are counted: 2 writers with 30
    // rows each make 60.
    std::jthread a(writer, "a");
    std::jthread b(writer, "b");
  }
  EXPECT_EQ(search_ids("", 0, 1000).size(), 60u);
}

TEST_F(Store, dictation_rows_skip_the_checkpoint_on_the_way_and_are_stored) {
  // SQLite folds this log into the database and removes it when the last connection closes, so its
  // presence tells that a connection is still held.
  auto wal = data_ / "history.sqlite-wal";
  auto first = history::history_insert_dictation(data_, "slack", "", 1.5, "one", "");
  ASSERT_TRUE(first) << first.error();
  std::int64_t other = insert("two");  // another connection opens and closes beside it
  auto third = history::history_insert_dictation(data_, "slack", "", 1.5, "three", "");
  ASSERT_TRUE(third) << third.error();
  // No close folded the log in: the kept connection is still open.
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_GT(fs::file_size(wal), 0u);
  // Dictation rows are stamped with the present time, while "two" carries the helper's older
  // default, so it sorts last although it was inserted second.
  EXPECT_EQ(search_ids(""), (std::vector<std::int64_t>{*third, *first, other}));
  auto done = history::history_checkpoint(data_);
  ASSERT_TRUE(done) << done.error();
  // The log is cut to zero bytes but still there, since file_size would throw for a missing file.
  // The rows must read the same afterwards, now from the database file itself.
  EXPECT_EQ(fs::file_size(wal), 0u);
  EXPECT_EQ(search_ids(""), (std::vector<std::int64_t>{*third, *first, other}));

  // Another folder gets its own connection and its own rows.
  auto elsewhere = root_ / "other";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(history::history_insert_dictation(elsewhere, "slack", "", 1.5, "away", ""));
  {
    auto there = history::open_history(elsewhere);
    ASSERT_TRUE(there) << there.error();
    auto rows = history::history_search(*there, "", 0, 10);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().text, "away");
  }

  // A history file replaced under the same name (an import, a cleared folder) is opened afresh.
  fs::remove_all(elsewhere);
  fs::create_directories(elsewhere);
  // Deleting an open file on POSIX leaves it usable through the old handle. A kept connection used
  // without a check would write this row into the deleted file, and the new one would lack it.
  ASSERT_TRUE(history::history_insert_dictation(elsewhere, "slack", "", 1.5, "fresh", ""));
  auto again = history::open_history(elsewhere);
  ASSERT_TRUE(again) << again.error();
  auto fresh = history::history_search(*again, "", 0, 10);
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ(fresh->front().text, "fresh");
}

TEST_F(Store, a_long_run_of_dictations_leaves_the_log_to_the_checkpoint) {
  // Past the log size at which SQLite folds it in by itself (1000 pages): a fold
  // would start the log over, and its file would stay near that size.
  auto wal = data_ / "history.sqlite-wal";
  const std::string text(16 * 1024, 'w');
  const std::uintmax_t fold_size = 1000 * 4096;
  // Twice the fold size is 8,192,000 bytes. A row adds at least its 16,384 bytes of text to the
  // log, so about 500 rows are enough, and 2000 merely bounds a run in which the log keeps
  // starting over. The exists test comes first because file_size throws while there is no log yet.
  for (int i = 0; i < 2000 && (!fs::exists(wal) || fs::file_size(wal) < 2 * fold_size); ++i) {
    auto id = history::history_insert_dictation(data_, "slack", "", 1.5, text, "");
    ASSERT_TRUE(id) << id.error();
  }
  EXPECT_GE(fs::file_size(wal), 2 * fold_size);
  auto done = history::history_checkpoint(data_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(fs::file_size(wal), 0u);
}

TEST_F(Store, checkpoint_without_a_history_creates_none) {
  // Opening a SQLite database normally creates its file, so a missing history has to be noticed
  // beforehand and still count as success.
  auto done = history::history_checkpoint(data_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(fs::exists(data_ / "history.sqlite"));
}

TEST(CompactCount, thousands_get_one_decimal_and_no_larger_unit) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},       {-5, "-5"},     {999, "999"},       {1000, "1K"},       {1234, "1.2K"},
      {15000, "15K"}, {15040, "15K"}, {1000000, "1000K"}, {1999999, "2000K"}, {1050, "1.1K"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(history::compact_count(n), text) << n;
}

TEST(DayStreak, counts_the_run_that_ends_today_or_yesterday) {
  const std::int64_t T = 2'461'000;
  struct Case {
    const char* name;
    std::vector<std::int64_t> days;
    std::uint64_t streak;
  };
  // Day numbers come newest first. A run may begin at T or at T - 1, so a day without a dictation
  // so far does not end it: {T - 1, T - 2} gives 2. {T, T - 1, T - 3} stops at the missing T - 2
  // and also gives 2, while {T - 2} alone is too old and gives 0.
  const Case cases[] = {
      {"today, yesterday, gap", {T, T - 1, T - 3}, 2},
      {"ended yesterday", {T - 1, T - 2}, 2},
      {"two days ago alone", {T - 2}, 0},
      {"none", {}, 0},
      {"today only", {T}, 1},
      {"long run", {T, T - 1, T - 2, T - 3, T - 4}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(history::day_streak(c.days, T), c.streak);
  }
}

// Local days depend on the zone: run them in UTC and in a zone with a
// daylight-saving change.
class LocalDays : public Store, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    Store::SetUp();
    // The C library takes up a new TZ when tzset is called, so the call has to follow the change.
    tz_.emplace("TZ", GetParam());
    ::tzset();
  }
  void TearDown() override {
    // The old zone is restored and read again before the base class tears down, so that later
    // tests do not run in this one.
    tz_.reset();
    ::tzset();
    Store::TearDown();
  }
  std::int64_t day(double t) {
    auto conn = db();
    auto n = history::local_day_number(conn, t);
    EXPECT_TRUE(n) << n.error();
    return n.value_or(0);
  }
  // Unix time of a local wall-clock moment in the zone under test.
  static double local(int y, int mon, int d, int h, int min) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = min;
    // A negative value lets mktime decide whether daylight-saving time applies at that moment.
    // mktime also normalizes dates past the end of a month, which callers use: 32 October becomes
    // 1 November.
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
  }
  std::optional<support::ScopedEnv> tz_;
};

TEST_P(LocalDays, consecutive_local_dates_give_consecutive_numbers_across_the_clock_change) {
  // 2026-03-08 is the spring change in New York; 2026-11-01 the autumn one.
  for (auto [y, m, d] : {std::tuple{2026, 3, 7}, std::tuple{2026, 10, 31}}) {
    SCOPED_TRACE(d);
    // In New York the middle day of the three lasts 23 hours in March and 25 in autumn. Day
    // numbers made by dividing elapsed seconds by 86400 would go wrong near its edges, so the
    // checks sit close to midnight.
    std::int64_t first = day(local(y, m, d, 23, 30));
    EXPECT_EQ(day(local(y, m, d, 0, 10)), first);
    EXPECT_EQ(day(local(y, m, d + 1, 0, 30)), first + 1);
    EXPECT_EQ(day(local(y, m, d + 1, 23, 50)), first + 1);
    EXPECT_EQ(day(local(y, m, d + 2, 0, 5)), first + 2);
  }
}

TEST_P(LocalDays, row_days_match_today_and_feed_the_streak) {
  // 21:00 in New York is already the next day in UTC.
  double today = local(2026, 3, 9, 8, 0);
  insert("a", "", local(2026, 3, 8, 21, 0));
  insert("b", "", local(2026, 3, 8, 1, 0));
  insert("c", "", local(2026, 3, 6, 12, 0));
  auto conn = db();
  auto stmt = conn.prepare(history::kDistinctDaysSql);
  ASSERT_TRUE(stmt);
  auto days = history::collect_row_integers(*stmt);
  ASSERT_TRUE(days) << days.error();
  std::int64_t t = day(today);
  // The two rows of 8 March fall on one day, so the list is t - 1 and t - 3. The streak starts
  // from yesterday and stops at the missing t - 2, which gives 1.
  EXPECT_EQ(*days, (std::vector<std::int64_t>{t - 1, t - 3}));
  EXPECT_EQ(history::day_streak(*days, t), 1u);
}

TEST_P(LocalDays, day_walk_finds_the_same_days_as_the_per_row_statement) {
  std::vector<double> times;
  // Around the clock changes and midnights, with fractions, and a spread over two years.
  for (auto [y, m, d] : {std::tuple{2026, 3, 8}, std::tuple{2026, 11, 1}, std::tuple{2027, 1, 1}}) {
    for (double dh : {-0.02, 0.0, 0.01, 0.99, 1.0, 1.5, 2.0, 2.5, 23.99})
      times.push_back(local(y, m, d, 0, 0) + dh * 3600);
  }
  std::uint64_t lcg = 12345;
  for (int i = 0; i < 1500; ++i) {
    lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    times.push_back(1'767'000'000.0 + static_cast<double>(lcg >> 40) * 3.7);
  }
  {
    auto conn = db();
    auto tx = history::Transaction::begin(conn);
    ASSERT_TRUE(tx);
    for (double t : times) ASSERT_TRUE(history::history_insert(conn, "a", "", 1, "t", "", clock_at(t)));
    ASSERT_TRUE(tx->commit());
  }
  auto conn = db();
  auto stmt = conn.prepare(history::kDistinctDaysSql);
  ASSERT_TRUE(stmt);
  auto per_row = history::collect_row_integers(*stmt);
  auto walked = history::distinct_local_days(conn);
  ASSERT_TRUE(per_row && walked);
  EXPECT_GT(walked->size(), 100u);
  EXPECT_EQ(*walked, *per_row);
}

TEST_F(Store, day_walk_of_an_empty_history_is_empty) {
  auto conn = db();
  auto days = history::distinct_local_days(conn);
  ASSERT_TRUE(days);
  EXPECT_TRUE(days->empty());
}

// GoogleTest does not accept a slash in a test name, so the zone itself cannot be used. The names
// go by index and must follow the order of the values.
INSTANTIATE_TEST_SUITE_P(Zones, LocalDays, ::testing::Values("UTC", "America/New_York"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Utc" : "NewYork"); });

TEST_F(Store, last_dictation_text_prefers_the_kept_copy_then_the_newest_row_by_time) {
  EXPECT_EQ(history::last_dictation_text(std::nullopt), std::nullopt);
  EXPECT_EQ(history::last_dictation_text(std::string("kept")), "kept");
  insert("newer by time", "", 500);
  insert("older by time, larger id", "", 100);
  EXPECT_EQ(history::last_dictation_text(std::nullopt), "newer by time");
  // An empty kept copy counts as none, so the lookup goes on to the database.
  EXPECT_EQ(history::last_dictation_text(std::string()), "newer by time");
  insert("", "", 900, "/x.wav");  // a failed row: nothing to paste
  // The newest row decides even when it has no text: the answer is empty, and the row at 500 is
  // not used in its place.
  EXPECT_EQ(history::last_dictation_text(std::nullopt), std::nullopt);
}

TEST_F(Store, history_clear_removes_rows_and_every_recording) {
  write_file(audio() / "1.wav", "RIFF");
  // No row refers to this file and its extension is in capitals, yet it has to go too: clearing
  // removes the audio folder as a whole, not just the recordings named by rows.
  write_file(audio() / "orphan.WAV", "RIFF");
  insert("one", "", 1, (audio() / "1.wav").string());
  insert("two");
  auto answer = history::history_clear();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_FALSE(fs::exists(audio()));
  EXPECT_EQ(search_ids(""), std::vector<std::int64_t>{});
  EXPECT_NE(log_text().find("history cleared: 2 rows\n"), std::string::npos) << log_text();
}

TEST_F(Store, history_clear_on_an_empty_history_logs_zero) {
  // At this point there is neither a database nor an audio folder, and both absences must pass as
  // success.
  auto answer = history::history_clear();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_NE(log_text().find("history cleared: 0 rows\n"), std::string::npos);
}

TEST_F(Store, history_clear_keeps_the_recordings_when_the_database_cannot_be_opened) {
  write_file(audio() / "1.wav", "RIFF");
  // SQLite cannot open a folder as a database, so the clear fails. The recordings must outlive
  // that failure, which means the database has to be opened before a file is deleted.
  fs::create_directories(data_ / "history.sqlite");  // a folder where the file should be
  auto answer = history::history_clear();
  EXPECT_FALSE(answer);
  EXPECT_TRUE(fs::exists(audio() / "1.wav"));
}

}  // namespace
