// The hub's commands on a real history file in a scratch data folder, the
// recording app for its window, the simulated desktop and the fake relay.
#include "hub/hub.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "bar_state/bar_state.h"
#include "base/background.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/log.h"
#include "config/config.h"
#include "history/history.h"
#include "main/dispatch.h"
#include "platform/sim/sim_desktop.h"
#include "support/fake_relay.h"
#include "support/scoped_env.h"
#include "support/scratch.h"
#include "update/state.h"
#include "webshell/fake.h"

namespace {

using base::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fields follow the order of the brace lists in the tests: time, text, raw, seconds, audio. Text
// comes before raw here, while the insert statement names raw first, so the binds in insert()
// cross over on purpose. Seconds and audio may be left out.
struct Row {
  double ts;
  std::string text;
  std::string raw;
  double seconds = 0;
  std::string audio;
};

class Hub : public scratch::RelayScratchTest {
 protected:
  void SetUp() override {
    RelayScratchTest::SetUp();
    // The word total is kept in the process, not in the data folder, so a total counted by an
    // earlier test would otherwise be taken for this test's new history.
    hub::forget_word_total();
  }
  // Each call opens a connection of its own. Statements that belong together, such as a
  // transaction, must therefore run on one kept object and not on repeated db() calls.
  history::Database db() { return history::open_history(data_).value(); }
  void insert(const std::vector<Row>& rows) {
    auto d = db();
    // One transaction covers the whole batch, so 300 rows cost one commit. A failed ASSERT leaves
    // only this helper; the calling test goes on with whatever rows it has.
    ASSERT_TRUE(d.exec("begin"));
    auto stmt = d.prepare("insert into history (ts, app, seconds, raw, text, audio) values (?1,'code',?2,?3,?4,?5)");
    ASSERT_TRUE(stmt);
    for (const auto& r : rows) {
      ASSERT_TRUE(stmt->bind(1, r.ts) && stmt->bind(2, r.seconds) && stmt->bind(3, std::string_view(r.raw)) &&
                  stmt->bind(4, std::string_view(r.text)) && stmt->bind(5, std::string_view(r.audio)));
      ASSERT_TRUE(stmt->step());
      // SQLite takes new values only on a reset statement, so without this the second row's binds
      // would fail.
      ASSERT_TRUE(stmt->reset());
    }
    ASSERT_TRUE(d.exec("commit"));
  }
  // Rows one second apart, each newer than those before.
  void many(int n, std::string_view text = "one two") {
    std::vector<Row> rows;
    // The offset lives in the fixture and is not reset between calls, so many(300) followed by
    // many(1) gives the last row the newest time of all 301.
    for (int i = 0; i < n; ++i) rows.push_back({1'700'000'000.0 + next_second_++, std::string(text), ""});
    insert(rows);
  }
  int next_second_ = 0;
};

std::string plain_text(platform::SimDesktop& desktop) {
  // An empty clipboard and an item without plain text both give an empty string, so a caller
  // cannot tell the two apart.
  if (desktop.item_count() == 0) return "";
  auto bytes = desktop.data_for_type(0, platform::kPlainTextType);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// --- hub_info ---

TEST_F(Hub, info_keys_stand_in_order_and_the_name_falls_back_to_the_environment) {
  struct Case {
    const char* name;
    std::string user_name;
    std::optional<std::string> username, user;
    std::string expected;
  } cases[] = {
      {"own name kept as typed", "  tobin marsh ", "Other", "other", "tobin marsh"},
      {"spaces only, USERNAME unset", "   ", std::nullopt, "tobin", "Tobin"},
      {"USERNAME before USER", "", "ada", "tobin", "Ada"},
      {"first letter to several", "", std::nullopt, "ßam", "SSam"},
      {"nothing at all", "", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedEnv username("USERNAME", c.username);
    support::ScopedEnv user("USER", c.user);
    ASSERT_TRUE(config::update_config([&](config::Config& s) {
      s.user_name = c.user_name;
      s.onboarding = "done";
    }));
    Json info = hub::hub_info();
    EXPECT_EQ(info["name"], c.expected);
  }
  ASSERT_TRUE(config::update_config([](config::Config& s) { s.dismissed_banners = {"home-hero", "dict-hero"}; }));
  Json info = hub::hub_info();
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "hold", "hands_free", "hold_missing", "no_tray", "dismissed",
                                            "demo", "mac", "onboarding", "onboarding_state", "keys_ready", "mac_perms",
                                            "perm_actions", "keys_route"}));
  EXPECT_EQ(info["hold"], "ctrl+alt+space");
  EXPECT_EQ(info["hands_free"], "ctrl+windows+space");
  EXPECT_EQ(info["dismissed"], (Json{"home-hero", "dict-hero"}));
  EXPECT_EQ(info["demo"], false);
  EXPECT_EQ(info["mac"], false) << "the page draws its own window buttons here";
  EXPECT_EQ(info["onboarding"], false);
  EXPECT_EQ(info["onboarding_state"], "done");
  EXPECT_EQ(info["keys_ready"], false);
  EXPECT_EQ(info["mac_perms"].dump(), R"({"atspi":"granted","microphone":"granted","keyboard":"granted"})");
  EXPECT_TRUE(info["perm_actions"].is_array());
  EXPECT_EQ(info["keys_route"], "the X server's XInput 2.2 and XTest");
}

// --- hub_history ---

TEST_F(Hub, pages_hold_300_rows_and_tell_whether_more_follow) {
  // Exactly one full page is the edge case: 300 rows come back and still nothing follows. A full
  // page alone must not be read as a sign of more.
  many(300);
  auto page = hub::hub_history("", 0);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["rows"].size(), 300u);
  EXPECT_EQ((*page)["more"], false);

  many(1);
  page = hub::hub_history("", 0);
  EXPECT_EQ((*page)["rows"].size(), 300u);
  EXPECT_EQ((*page)["more"], true);
  EXPECT_EQ((*page)["rows"][0]["id"], 301) << "newest first";

  // With 301 rows, skipping the 300 newest leaves only the oldest, id 1.
  page = hub::hub_history("", 300);
  EXPECT_EQ((*page)["rows"].size(), 1u);
  EXPECT_EQ((*page)["more"], false);
  EXPECT_EQ((*page)["rows"][0]["id"], 1);

  page = hub::hub_history("", -5);
  ASSERT_TRUE(page) << "a negative offset skips nothing";
  EXPECT_EQ((*page)["rows"][0]["id"], 301);
}

TEST_F(Hub, the_query_matches_wildcards_literally_and_folds_only_ascii_case) {
  insert({{1, "100% sure", ""},
          {2, "snake_case", ""},
          {3, R"(C:\temp)", ""},
          {4, "Hello World", ""},
          {5, "Ärger", ""},
          {6, "nothing", "raw SNAKE_CASE"}});
  struct Case {
    const char* query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"%", {1}},     {"_", {6, 2}}, {R"(\)", {3}},  {"hello", {4}},
      {"WORLD", {4}}, {"ärger", {}}, {"Ärger", {5}}, {"snake_case", {6, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = hub::hub_history(c.query, 0);
    ASSERT_TRUE(page) << page.error();
    std::vector<std::int64_t> ids;
    for (const auto& r : (*page)["rows"]) ids.push_back(r["id"].get<std::int64_t>());
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(Hub, hostile_page_arguments_get_a_clear_error) {
  webshell::FakeApp app;
  ASSERT_TRUE(app.create_window({.label = "main", .commands = orvel::window_access("main")}));
  app.set_command_handler([&](webshell::Invoke c) { return orvel::dispatch_command(app, std::move(c)); });
  auto huge = app.invoke("main", "hub_history", Json{{"query", ""}, {"offset", 9223372036854775808ull}});
  ASSERT_TRUE(huge->has_value());
  EXPECT_FALSE((*huge)->ok);
  EXPECT_NE((*huge)->value.get<std::string>().find("`offset`"), std::string::npos);

  auto sim = platform::install_sim_desktop();
  auto nul = app.invoke("main", "hub_copy", Json{{"text", std::string("a\0b", 3)}});
  ASSERT_TRUE(nul->has_value());
  EXPECT_TRUE((*nul)->ok) << "Copy drops the NUL and copies the rest";
  auto items = sim->pasteboard_items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0].types.empty());
  EXPECT_EQ(std::string(items[0].types[0].second.begin(), items[0].types[0].second.end()), "ab");
}

// --- hub_stats ---

TEST(HubWords, runs_of_non_white_space_count_as_words) {
  // White space goes beyond ASCII: the no-break, em and ideographic spaces split "a b c d" into 4
  // words. Bytes that are not valid UTF-8 count as part of a word, so "\xff\xfe ok" has 2 and does
  // not fail.
  struct Case {
    std::string text;
    std::int64_t words;
  } cases[] = {
      {"", 0},
      {"   ", 0},
      {"one", 1},
      {" one  two\tthree\n", 3},
      {"a\u00a0b\u2003c\u3000d", 4},
      {"naïve café", 2},
      {"x\u200by", 1},  // a zero-width space is no White_Space
      {std::string("\xff\xfe ok"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hub::count_words(c.text), c.words);
  }
}

TEST(HubWords, speed_rounds_halves_up_saturates_and_gives_0_for_nothing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double words, seconds;
    std::int64_t wpm;
  } cases[] = {
      {"1000 words in 500 s", 1000, 500, 120}, {"1 word in 120 s is half, goes up", 1, 120, 1},
      {"just under half", 1, 120.1, 0},        {"no seconds", 50, 0, 0},
      {"negative seconds", 50, -3, 0},         {"beyond the range", 1e300, 1e-300, kMax},
      {"not a number", inf, inf, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hub::words_per_minute(c.words, c.seconds), c.wpm);
  }
}

TEST(HubWords, compact_counts_keep_one_decimal) {
  struct Case {
    std::int64_t n;
    const char* text;
  } cases[] = {{999, "999"},   {1000, "1K"},   {1049, "1K"},     {1150, "1.1K"},
               {1234, "1.2K"}, {1250, "1.2K"}, {12345, "12.3K"}, {1999999, "2000K"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(hub::hub_stats_json({c.n, 0, 0})["words"], c.text);
  }
}

TEST_F(Hub, an_empty_history_gives_nothing_anywhere) {
  auto d = db();
  // The time is passed in, so the windows for speed and streak do not depend on the day the test
  // runs.
  auto stats = hub::hub_stats_at(d, 1'800'000'000);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(*stats, (hub::HubStats{0, 0, 0}));
  EXPECT_EQ(hub::hub_stats_json(*stats).dump(), R"({"words":"0","wpm":0,"streak":0})");
  EXPECT_EQ(hub::hub_pulse(), "0:0");
  auto page = hub::hub_history("", 0);
  // Without rows the page still holds an empty array, not null, so a reader can loop over it
  // unchecked.
  EXPECT_EQ(page->dump(), R"({"rows":[],"more":false})");
}

TEST_F(Hub, the_speed_window_starts_strictly_after_thirty_days) {
  const double now = 1'800'000'000.5;
  // 2592000 is 30 * 86400 seconds. The window is counted in seconds back from now, not in calendar
  // days.
  const double cutoff = now - 2592000;
  // The word total has no window: 4 + 6 + 4 + 0 = 14. The speed takes the rows after the cutoff, 6
  // + 4 words over 60 + 0 + 60 seconds, which is 5 per minute. A row without seconds still gives
  // its words, and a failed recording still gives its seconds.
  insert({{cutoff, "outside the window words", "", 60},
          {cutoff + 0.001, "one two three four five six", "", 60},
          {now - 10, "seven eight nine ten", "", 0},
          {now - 5, "", "", 60, "failed.wav"}});
  auto d = db();
  auto stats = hub::hub_stats_at(d, now);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->words, 14);
  EXPECT_EQ(stats->wpm, 5) << "10 words in 120 s";
}

TEST_F(Hub, the_kept_word_total_equals_a_plain_scan_through_every_change) {
  const double now = 1'800'000'000;
  auto d = db();
  // Compares the stats built on the kept total with a count of the whole table. It must run after
  // each step, since the kept total carries over from one call to the next and an error in one
  // step would otherwise hide in a later one.
  auto agree = [&](const char* step) {
    SCOPED_TRACE(step);
    auto kept = hub::hub_stats_at(d, now);
    auto scan = hub::scan_hub_stats(d, now);
    ASSERT_TRUE(kept && scan);
    EXPECT_EQ(*kept, *scan);
  };
  many(5, "a b c");
  agree("first count");
  many(2, "d e");
  agree("new rows");
  // The total has to shrink as well as grow: 5 * 3 + 2 * 2 = 19 words, less two rows of 3, leaves
  // 13.
  ASSERT_TRUE(d.exec("delete from history where id <= 2"));
  agree("retention removed the oldest");
  ASSERT_TRUE(d.exec("delete from history"));
  many(7, "f");
  agree("a clear, then as many rows as before");
  ASSERT_TRUE(d.exec("delete from history where id = 7"));
  many(1, "g h i j");
  agree("the newest row replaced");
  ASSERT_TRUE(d.exec("update history set text = 'k l m n o p' where id = 3"));
  // An update in place changes neither the ids nor the number of rows, so nothing in those shows
  // that the text is new. Whoever rewrites a text must drop the kept total, as done here.
  hub::forget_word_total();
  agree("a retry changed a text in place");
}

// Local noon of the day `back` days before `now`'s local date, in the zone set.
double local_noon(double now, int back) {
  // Works on calendar fields, not on multiples of 86400 seconds, because a day with a clock change
  // has 23 or 25 hours. mktime brings a day of zero or less back into the month before, and -1 for
  // tm_isdst lets it find out whether summer time holds. A negative `back` gives a day ahead.
  time_t t = static_cast<time_t>(now);
  tm day{};
  localtime_r(&t, &day);
  day.tm_mday -= back;
  day.tm_hour = 12;
  day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  return static_cast<double>(mktime(&day));
}

TEST_F(Hub, the_streak_counts_local_days_back_from_today_or_yesterday) {
  struct Zone {
    const char* tz;
    double now;  // Berlin's clocks went forward in the night before this noon
  } zones[] = {{"UTC", 1'711'886'400}, {"Europe/Berlin", 1'711'879'200}};
  // A streak may start yesterday, so a day with no dictation yet does not end it. Days {0, 1, 3,
  // 4} count 2, as day 2 is missing. With a row dated tomorrow the newest day is neither today nor
  // yesterday, and the result is 0.
  struct Case {
    const char* name;
    std::vector<int> days_back;
    std::uint64_t streak;
  } cases[] = {
      {"today, yesterday and the day before", {0, 1, 2}, 3},
      {"yesterday and the day before", {1, 2}, 2},
      {"only two days ago", {2}, 0},
      {"a gap ends the run", {0, 1, 3, 4}, 2},
      {"a row in the future", {-1, 0, 1}, 0},
  };
  for (const auto& z : zones) {
    // localtime_r need not look at TZ again by itself, so tzset must follow each change. The call
    // after the loop does the same once the last zone is out of scope.
    support::ScopedEnv tz("TZ", std::string(z.tz));
    ::tzset();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(z.tz) + ": " + c.name);
      auto d = db();
      // All cases share one data folder, so rows of the case before would lengthen or break the
      // next streak.
      ASSERT_TRUE(d.exec("delete from history"));
      std::vector<Row> rows;
      for (int back : c.days_back) rows.push_back({local_noon(z.now, back), "x", ""});
      // Just after local midnight of today counts as today too.
      if (c.days_back.front() == 0) rows.push_back({local_noon(z.now, 0) - 12 * 3600 + 60, "y", ""});
      insert(rows);
      auto stats = hub::hub_stats_at(d, z.now);
      ASSERT_TRUE(stats) << stats.error();
      EXPECT_EQ(stats->streak, c.streak);
      // The plain scan has to give the same streak, so the two ways of reading the stats cannot
      // drift apart.
      EXPECT_EQ(hub::scan_hub_stats(d, z.now)->streak, c.streak);
    }
  }
  ::tzset();
}

// --- hub_pulse ---

TEST_F(Hub, the_pulse_is_the_newest_id_and_the_row_count_or_empty_when_unreadable) {
  many(3);
  ASSERT_TRUE(db().exec("delete from history where id = 2"));
  EXPECT_EQ(hub::hub_pulse(), "3:2");
  // Kept in memory until a writer of this process notes a change: the poll reads no file.
  many(1);
  EXPECT_EQ(hub::hub_pulse(), "3:2");
  ASSERT_TRUE(history::history_insert_dictation(data_, "code", "raw", 1.0, "text", ""));
  EXPECT_EQ(hub::hub_pulse(), "5:4");
  ASSERT_TRUE(history::history_clear());
  EXPECT_EQ(hub::hub_pulse(), "0:0");
  many(2);
  fs::remove(data_ / "history.sqlite-wal");
  fs::remove(data_ / "history.sqlite-shm");
  write_file(data_ / "history.sqlite", std::string(4096, 'x'));
  history::note_history_write();
  EXPECT_EQ(hub::hub_pulse(), "");
  EXPECT_EQ(hub::hub_pulse(), "") << "an unreadable file is read again next time";
  EXPECT_FALSE(hub::hub_history("", 0));
  EXPECT_FALSE(hub::hub_stats());
}

// --- hints, window buttons, copy, paste, folder ---

TEST_F(Hub, a_dismissed_hint_is_stored_once) {
  hub::hub_dismiss("home-hero");
  // The whole file is kept as text, so a second entry for the same hint, or any other change to
  // the config, would show in the comparison.
  const std::string once = base::read_file(data_ / "config.json").value();
  hub::hub_dismiss("home-hero");
  EXPECT_EQ(base::read_file(data_ / "config.json").value(), once) << "nothing new to write";
  hub::hub_dismiss("dict-hero");
  EXPECT_EQ(config::load_config().dismissed_banners, (std::vector<std::string>{"home-hero", "dict-hero"}));
}

TEST(HubWin, the_page_buttons_minimise_toggle_and_hide) {
  struct Case {
    std::vector<std::string> actions;
    bool visible, minimized, maximized;
  } cases[] = {
      {{"min"}, true, true, false},     {{"max"}, true, false, true}, {{"max", "max"}, true, false, false},
      {{"close"}, false, false, false}, {{""}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions.size() == 2 ? "max twice" : c.actions[0]);
    webshell::FakeApp app;
    ASSERT_TRUE(app.create_window({.label = "main"}));
    for (const auto& a : c.actions) hub::hub_win({&app, "main"}, a);
    auto w = app.window("main");
    EXPECT_EQ(w->visible, c.visible);
    EXPECT_EQ(w->minimized, c.minimized);
    EXPECT_EQ(w->maximized, c.maximized);
  }
  webshell::FakeApp empty;
  hub::hub_win({&empty, "main"}, "max");  // no hub window: nothing happens
  EXPECT_FALSE(empty.has_window("main"));
}

TEST_F(Hub, copy_puts_the_text_on_the_clipboard_and_paste_hides_the_hub_first) {
  auto desktop = platform::install_sim_desktop();
  ASSERT_TRUE(hub::hub_copy("hello there"));
  EXPECT_EQ(plain_text(*desktop), "hello there");

  webshell::FakeApp app;
  ASSERT_TRUE(app.create_window({.label = "main"}));
  // Only the growth of this number is checked, so events posted before the paste do not count.
  const std::size_t posted = desktop->posted_events().size();
  hub::hub_paste({&app, "main"}, "pasted text");
  // This is read before the wait below, so the window must already be hidden when hub_paste
  // returns; the keys may come later from background work.
  EXPECT_FALSE(app.window("main")->visible) << "hidden before the paste";
  ASSERT_TRUE(base::wait_background_idle(5s));
  EXPECT_GT(desktop->posted_events().size(), posted) << "the paste posted its keys";
}

TEST_F(Hub, a_paste_the_session_cannot_finish_says_why_on_the_bar) {
  struct Row {
    const char* name;
    bool keys;
    bool clipboard;
    const char* bar;
    bool front = true;  // an application is frontmost
  };
  const Row rows[] = {
      {"no key path: the text waits on the clipboard", false, true, "Copied. Press Ctrl+V to paste."},
      {"no clipboard", true, false, "Orvel can't reach the clipboard here."},
      {"both there: nothing to say", true, true, nullptr},
      {"no app in front: the keys go, the text waits too", true, true, "Copied. Press Ctrl+V to paste.", false},
  };
  webshell::FakeApp app;
  ASSERT_TRUE(app.create_window({.label = "main"}));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto desktop = platform::install_sim_desktop();
    if (!r.keys) platform::set_key_poster(nullptr);
    if (!r.clipboard) platform::set_pasteboard(nullptr);
    if (r.front) desktop->set_frontmost(desktop->add_app("gedit", "untitled"));
    bar::bar_set_phase(bar::BarPhase::idle());
    hub::hub_paste({&app, "main"}, "pasted text");
    ASSERT_TRUE(base::wait_background_idle(5s));
    EXPECT_EQ(bar::bar_state_lock()->phase, r.bar ? bar::BarPhase::error(r.bar) : bar::BarPhase::idle());
    if (r.clipboard) {
      // Pressed, the old (empty) clipboard comes back; not pressed or not aimed, the text stays for Ctrl+V.
      EXPECT_EQ(plain_text(*desktop), r.keys && r.front ? "" : "pasted text");
    }
  }
  platform::install_sim_desktop();
  bar::bar_set_phase(bar::BarPhase::idle());
}

TEST_F(Hub, the_data_folder_goes_to_the_desktops_open) {
  auto desktop = platform::install_sim_desktop();
  hub::open_data_folder();
  EXPECT_EQ(desktop->opened(), (std::vector<std::string>{base::data_dir().string()}));
  desktop->set_open_fails(true);
  hub::open_data_folder();  // a refusal is only logged
  EXPECT_NE(log_text().find("open data folder failed"), std::string::npos);
}

// --- show_hub ---

TEST_F(Hub, show_hub_brings_the_window_up_and_arms_the_notice_once_per_version) {
  // The update store is shared by the process. It is reset before and after, so that no version
  // already announced leaks into or out of this test.
  update::reset_update_store_for_tests();
  webshell::FakeApp app;
  ASSERT_TRUE(app.create_window({.label = "main", .visible = false, .focused = false}));
  ASSERT_TRUE(app.minimize("main"));
  update::set_update_state(update::UpdatePhase::ready("1.0.0"));
  hub::show_hub(app);
  auto w = app.window("main");
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->focused);
  // Reading the notice also uses it up: the first call returns the version and the next one
  // nothing. The order of these two checks therefore matters.
  EXPECT_EQ(update::update_toast(), "1.0.0");
  EXPECT_EQ(update::update_toast(), std::nullopt);

  hub::show_hub(app);
  EXPECT_EQ(update::update_toast(), std::nullopt) << "the same version does not come again";

  // A different version arms the notice again, although "1.0.0" was already shown.
  update::set_update_state(update::UpdatePhase::ready("1.0.1"));
  webshell::FakeApp no_hub;
  hub::show_hub(no_hub);
  EXPECT_EQ(update::update_toast(), "1.0.1") << "armed also when the window is missing";
  update::reset_update_store_for_tests();
}

// --- hub_retry ---

class HubRetry : public Hub {
 protected:
  void SetUp() override {
    Hub::SetUp();
    // With cleanup set to "none" the relay's transcript is expected in the row as it came, so the
    // tests can compare it word for word.
    ASSERT_TRUE(config::update_config([](config::Config& c) {
      c.account_token = "vk_retry";
      c.cleanup = "none";
      c.onboarding = "done";
    }));
  }
  // Leaves a row as a failed dictation does: no text, 3 seconds, and the path of a recording that
  // exists on disk. The insert helper returns no id, so the highest one is read back.
  std::int64_t failed_row() {
    fs::path wav = audio() / "1700000000000.wav";
    write_file(wav, "RIFF....WAVE");
    insert({{1'700'000'000, "", "", 3, wav.string()}});
    auto d = db();
    auto newest = d.prepare("select max(id) from history");
    // The step inside the check is what loads the result, so the value below can be read only
    // after it.
    EXPECT_TRUE(newest && *newest->step());
    return newest->int64(0).value_or(0);
  }
  std::string text_of(std::int64_t id) {
    auto d = db();
    // A null text reads as an empty string, so the helper can always take column 0 as text.
    auto s = d.prepare("select coalesce(text,'') from history where id=?1");
    EXPECT_TRUE(s && s->bind(1, id) && *s->step());
    return *s->text(0);
  }
};

TEST_F(HubRetry, a_retry_answers_the_new_text_or_says_why_not) {
  std::int64_t id = failed_row();
  relay_->set_transcript("hello again");
  auto d = db();
  // The total is counted while the row is still empty. The retry then changes the text without a
  // new id or row, so the 2 words expected later appear only if hub_retry renews the total itself.
  ASSERT_TRUE(hub::hub_stats_at(d, 1'800'000'000));  // a total is kept now
  auto text = hub::hub_retry(id);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello again");
  EXPECT_EQ(text_of(id), "hello again");
  EXPECT_EQ(hub::hub_stats_at(d, 1'800'000'000)->words, 2) << "the retried row's words count";

  // A transcript of spaces counts as nothing heard and becomes an error.
  relay_->set_transcript("   ");
  auto nothing = hub::hub_retry(id);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "nothing was heard in that recording");

  // The relay drops the connection without an answer, which stands for a network failure in the
  // middle of a retry.
  relay_->set_handler("/transcribe", [](const support::HttpExchange&) { return support::HttpAnswer{.drop = true}; });
  auto down = hub::hub_retry(id);
  ASSERT_FALSE(down);
  EXPECT_EQ(text_of(id), "hello again") << "a failed retry leaves the row";

  // The recording goes last, because each retry above still reads it, including those after the
  // first success.
  fs::remove(audio() / "1700000000000.wav");
  auto gone = hub::hub_retry(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the saved audio for that row is gone");
}

TEST_F(HubRetry, polls_and_tasks_answer_while_a_slow_retry_uploads) {
  std::int64_t id = failed_row();
  // The answer is held back for 1.5 seconds, which is the time the checks below have to run while
  // the upload is open.
  relay_->set_handler("/transcribe", [](const support::HttpExchange&) {
    support::HttpAnswer a;
    a.body = R"({"text":"late words"})";
    a.delay = 1500ms;
    return a;
  });
  webshell::FakeApp app;
  // Queued tasks wait until run_tasks is called, so the test decides when they run and can count
  // them.
  app.set_queue_tasks(true);
  ASSERT_TRUE(app.create_window({.label = "main", .commands = orvel::window_access("main")}));
  app.set_command_handler([&](webshell::Invoke c) { return orvel::dispatch_command(app, std::move(c)); });

  auto retry = app.invoke("main", "hub_retry", Json{{"id", id}});
  // Waits until the relay has seen the request. Without this the polls might be answered before
  // the retry had even begun, and the test would prove nothing.
  ASSERT_TRUE(relay_->wait_for([](const auto& records) {
    for (const auto& r : records) {
      if (r.http.path == "/transcribe") return true;
    }
    return false;
  }));
  auto pulse = app.invoke("main", "hub_pulse");
  auto cloud = app.invoke("main", "cloud_status");
  // The count of 1 shows that the retry is not among the queued tasks. If it were, run_tasks would
  // also sit through the slow upload.
  EXPECT_EQ(app.run_tasks(), 1) << "the retry holds no task worker";
  ASSERT_TRUE(pulse->has_value());
  EXPECT_EQ((*pulse)->value, "1:1");
  ASSERT_TRUE(cloud->has_value());
  EXPECT_TRUE((*cloud)->ok);
  EXPECT_FALSE(app.answered(retry)) << "still uploading";
  // The retry runs as blocking work and uses objects of this test, so it has to end before its
  // answer is read and the test returns.
  app.wait_blocking();
  ASSERT_TRUE(retry->has_value());
  EXPECT_EQ((*retry)->value, "late words");
}

}  // namespace
