#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "base/unicode.h"
#include "config_fixture.h"
#include "platform/words.h"
#include "support/source_dir.h"

namespace {

using testcfg::DataDirTest;
namespace fs = std::filesystem;

// The mask drops the file type and keeps the permission bits. If stat fails, the zeroed struct
// gives mode 0, which no caller expects.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Returns the keys in the order the object stores them, so that tests can compare layout and not
// just content.
std::vector<std::string> keys_of(const base::Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

class ConfigFile : public DataDirTest {};

// A first load creates the file. "onboarding" is written as empty text, while the optional entries
// without a value are left out altogether.
TEST_F(ConfigFile, missing_file_gets_the_defaults_written_private) {
  config::Config c = config::load_config();
  EXPECT_EQ(c, config::default_config());
  base::Json saved = read_json();
  EXPECT_EQ(saved["onboarding"], "");
  EXPECT_FALSE(saved.contains("account_token"));
  EXPECT_FALSE(saved.contains("update_seen"));
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(ConfigFile, empty_object_reads_as_defaults_with_onboarding_done_and_stays_untouched) {
  write_file("{}");
  config::Config c = config::load_config();
  config::Config expected = config::default_config();
  // This is the one difference from a missing file: when the file exists but lacks the key,
  // onboarding counts as done.
  expected.onboarding = "done";
  EXPECT_EQ(c, expected);
  EXPECT_EQ(read_file(), "{}");
}

// An old key speaks only when its successor is absent, whichever comes first in the file. Only a
// literal false has an effect: true, null and the text "no" all leave the default, and none of
// them makes the file unreadable.
TEST_F(ConfigFile, old_keys_are_upgraded_and_not_saved_back) {
  struct Row {
    const char* name;
    const char* text;
    const char* cleanup;
    const char* history;
  };
  const Row rows[] = {
      {"ai_tidy false", R"({"ai_tidy": false})", "none", "forever"},
      {"ai_tidy true", R"({"ai_tidy": true})", "light", "forever"},
      {"ai_tidy null", R"({"ai_tidy": null})", "light", "forever"},
      {"ai_tidy false beside full", R"({"ai_tidy": false, "cleanup": "full"})", "full", "forever"},
      {"cleanup before ai_tidy", R"({"cleanup": "full", "ai_tidy": false})", "full", "forever"},
      {"keep_history false", R"({"keep_history": false})", "light", "never"},
      {"keep_history text", R"({"keep_history": "no"})", "light", "forever"},
      {"keep_history false beside day", R"({"keep_history": false, "history": "day"})", "light", "day"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(row.text);
    config::Config c = config::load_config();
    EXPECT_EQ(c.cleanup, row.cleanup);
    EXPECT_EQ(c.history, row.history);
    EXPECT_EQ(c.onboarding, "done");
    // The old keys must not land among the unknown ones, because those are written back at every
    // save.
    EXPECT_TRUE(c.extra.empty());
    ASSERT_TRUE(config::save_config(c));
    base::Json saved = read_json();
    EXPECT_FALSE(saved.contains("ai_tidy"));
    EXPECT_FALSE(saved.contains("keep_history"));
    EXPECT_EQ(saved["cleanup"], row.cleanup);
  }
}

TEST_F(ConfigFile, a_value_of_the_wrong_kind_makes_the_whole_file_unreadable) {
  struct Row {
    const char* name;
    std::string text;
    const char* reason;  // part of the logged reason
  };
  // The numbers sit just past their limits: 2147483648 is one more than a signed 32-bit coordinate
  // can hold, and 4294967296 one more than an unsigned 32-bit count of days. For days the spelling
  // matters as well, so 7.0 and 7e0 are refused although both equal 7.
  const Row rows[] = {
      {"text for a boolean", R"({"sounds": "yes"})", "sounds: expected true or false"},
      {"three coordinates", R"({"bar_pos": [10, 20, 30]})", "bar_pos"},
      {"float coordinate", R"({"bar_pos": [10.0, 20]})", "bar_pos"},
      {"coordinate beyond 32 bits", R"({"bar_pos": [2147483648, 0]})", "bar_pos"},
      {"negative days", R"({"keep_audio_days": -1})", "keep_audio_days"},
      {"days with a point", R"({"keep_audio_days": 7.0})", "keep_audio_days"},
      {"days with an exponent", R"({"keep_audio_days": 7e0})", "keep_audio_days"},
      {"days beyond 32 bits", R"({"keep_audio_days": 4294967296})", "keep_audio_days"},
      {"version with a fraction", R"({"config_version": 1.5})", "config_version"},
      {"stamp without at", R"({"update_seen": {"version": "1.0"}})", "update_seen"},
      {"stamp with a text time", R"({"update_failed": {"version": "1.0", "at": "now"}})", "update_failed"},
      {"word that is a number", R"({"words": ["ok", 1]})", "words"},
      {"style that is a number", R"({"styles": {"work": 1}})", "styles"},
      {"app list with a number", R"({"apps": {"work": ["slack", 2]}})", "apps"},
      {"replacements as a list", R"({"replacements": []})", "replacements"},
      {"key that is a number", R"({"account_token": 5})", "account_token"},
      {"hide_bar_until as text", R"({"hide_bar_until": "soon"})", "hide_bar_until"},
      {"not an object", R"([1, 2])", "found an array, expected a Config object"},
      {"a bare number", "7", "found a whole number"},
      {"syntax error", "{\n  \"words\": [\"a\",,]\n}", "line 2 column"},
      {"byte order mark", "\xEF\xBB\xBF{}", "byte order mark"},
      {"not UTF-8", "{\"user_name\": \"\xC3\x28\"}", "not UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(row.text);
    // Removing the log gives each row exactly one line to check. The texts also differ from row to
    // row, so the rule that an unchanged bad file is logged once does not silence any of them.
    fs::remove(dir / "vesk.log");
    config::Config c = config::load_config();
    EXPECT_EQ(c, config::default_config());
    EXPECT_EQ(read_file(), row.text);  // the file is not touched
    auto lines = log_messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("config.json unreadable (")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("), using defaults")) << lines[0];
    EXPECT_NE(lines[0].find(row.reason), std::string::npos) << lines[0];
  }
}

TEST_F(ConfigFile, parse_errors_are_logged_with_position_only) {
  write_file("{\n  \"account_token\": \"sk-live-SECRET\",\n  \"sounds\": tru\n}");
  config::load_config();
  auto lines = log_messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("line 3 column"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("SECRET"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("tru"), std::string::npos) << lines[0];
}

TEST_F(ConfigFile, the_same_unreadable_file_is_logged_once_not_at_every_load) {
  write_file(R"({"sounds": "yes"})");
  for (int i = 0; i < 3; ++i) config::load_config();
  EXPECT_EQ(log_messages().size(), 1u);
  // Same length and same kind of mistake as before, so neither the file's size nor the reason for
  // the failure is enough to tell the two apart; the content has to count.
  write_file(R"({"sounds": "no!"})");
  config::load_config();
  EXPECT_EQ(log_messages().size(), 2u);
}

TEST_F(ConfigFile, an_unreadable_file_is_kept_aside_before_a_save_replaces_it) {
  const std::string bad = R"({"words": ["Kubernetes", "Orvel"], "snippets": {"sig": "Best, Ann"}, "sounds": "yes"})";
  write_file(bad);
  fs::permissions(file(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto saved = config::update_config([](config::Config& c) { c.theme = "dark"; });
  ASSERT_TRUE(saved) << saved.error();

  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("config.json.unreadable-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(base::read_file(aside[0]).value_or(""), bad);
  EXPECT_EQ(mode_of(aside[0]), 0600u);
  EXPECT_EQ(read_json()["theme"], "dark");

  // The replacement is readable, so later saves keep nothing more aside.
  ASSERT_TRUE(config::save_config(config::load_config()));
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    count += entry.path().filename().string().starts_with("config.json.unreadable-");
  }
  EXPECT_EQ(count, 1);
}

TEST_F(ConfigFile, unknown_keys_survive_and_stand_after_the_known_ones) {
  // Unknown keys are kept at the top level only: "x" inside the known "update_seen" is dropped on
  // save, while "future" comes back with its nested null.
  write_file(R"({"future": [1, {"a": null}], "sounds": false, "update_seen": {"version": "1.2.0", "at": 5, "x": 1},
                 "later": "kept"})");
  use_refusing_store();
  config::Config c = config::load_config();
  EXPECT_FALSE(c.sounds);
  ASSERT_TRUE(c.update_seen);
  EXPECT_EQ(*c.update_seen, (config::Stamp{"1.2.0", 5}));
  c.account_token = "vk-1";  // refused by the store, so it stays in the file
  ASSERT_TRUE(config::save_config(c));

  base::Json saved = read_json();
  auto keys = keys_of(saved);
  // Guards the step four places back from the end, which would be invalid on a shorter list.
  ASSERT_GE(keys.size(), 4u);
  std::vector<std::string> tail(keys.end() - 4, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"update_seen", "future", "later", "account_token"}));
  EXPECT_EQ(saved["future"], base::Json::parse(R"([1, {"a": null}])"));
  EXPECT_EQ(saved["update_seen"], base::Json::parse(R"({"version": "1.2.0", "at": 5})"));
}

TEST_F(ConfigFile, values_are_normalised_on_save) {
  write_file(R"({"hide_bar_until": 1700000000, "styles": {"work": "casual", "email": "very casual"},
                 "replacements": {"zed": "z", "alpha": "a"}, "update_failed": null})");
  config::Config c = config::load_config();
  EXPECT_EQ(c.hide_bar_until, 1700000000.0);
  EXPECT_FALSE(c.update_failed);
  ASSERT_TRUE(config::save_config(c));
  std::string text = read_file();
  EXPECT_NE(text.find("\"hide_bar_until\": 1700000000.0"), std::string::npos);
  base::Json saved = base::Json::parse(text);
  EXPECT_EQ(keys_of(saved["styles"]), (std::vector<std::string>{"email", "work"}));       // sorted, none added
  EXPECT_EQ(keys_of(saved["replacements"]), (std::vector<std::string>{"zed", "alpha"}));  // file order
  EXPECT_FALSE(saved.contains("update_failed"));
}

// The default lists are this desktop's applications, from the one table of
// platform words: every row in its category, in the table's order, names as
// the platform reports them (lower case), none twice, none of another platform.
TEST(DefaultAppLists, AreThePlatformTablesApplications) {
  const auto lists = config::default_app_lists(true);
  config::ListMap from_table;
  std::set<std::string> seen;
  for (const auto& app : platform::words::kKnownApps) {
    SCOPED_TRACE(std::string(app.name));
    EXPECT_EQ(base::to_lower(app.name), app.name);
    EXPECT_TRUE(seen.insert(std::string(app.name)).second) << "listed twice";
    EXPECT_TRUE(app.category == "email" || app.category == "work" || app.category == "personal");
    EXPECT_FALSE(app.shown.empty());
    from_table[std::string(app.category)].emplace_back(app.name);
  }
  EXPECT_EQ(lists, from_table);
  for (const auto& [category, names] : config::other_platform_app_lists()) {
    for (const auto& name : names) {
      if (name == "slack" || name == "code" || name == "cursor" || name == "notion" || name == "thunderbird" ||
          name == "telegram" || name == "discord" || name == "signal") {
        continue;  // the same programs go by these names here
      }
      EXPECT_EQ(std::ranges::count(lists.at(category), name), 0) << name;
    }
  }
  EXPECT_EQ(config::default_config().apps, lists);
}

// Lists as the old version or the builds naming another platform's
// applications left them become this desktop's; a changed list stays.
TEST_F(ConfigFile, earlier_default_app_lists_become_the_current_ones_only_when_equal) {
  for (const auto& earlier : {config::default_app_lists(false), config::other_platform_app_lists()}) {
    base::Json apps = base::Json::object();
    for (const auto& [k, v] : earlier) apps[k] = v;
    write_file(base::dump_compact(base::Json{{"apps", apps}}));
    EXPECT_EQ(config::load_config().apps, config::default_app_lists(true));
    apps["email"].push_back("evolution");
    write_file(base::dump_compact(base::Json{{"apps", apps}}));
    EXPECT_EQ(config::load_config().apps.at("email").back(), "evolution") << "a list the person changed stays";
  }
}

TEST_F(ConfigFile, old_default_app_lists_become_the_current_ones_only_when_equal) {
  base::Json old_apps = base::Json::object();
  // The argument selects the set: false gives the old defaults, true the current ones.
  for (const auto& [k, v] : config::default_app_lists(false)) old_apps[k] = v;

  write_file(base::dump_compact(base::Json{{"apps", old_apps}}));
  EXPECT_EQ(config::load_config().apps, config::default_app_lists(true));

  // The upgrade is all or nothing. One added app marks the lists as the user's own, so even the
  // untouched "email" list keeps its old content, and a category that was removed is not filled in
  // again.
  base::Json one_more = old_apps;
  one_more["work"].push_back("zoom");
  write_file(base::dump_compact(base::Json{{"apps", one_more}}));
  auto apps = config::load_config().apps;
  EXPECT_EQ(apps.at("work").back(), "zoom");
  EXPECT_EQ(apps.at("email"), config::default_app_lists(false).at("email"));

  base::Json one_less = old_apps;
  one_less.erase("personal");
  write_file(base::dump_compact(base::Json{{"apps", one_less}}));
  EXPECT_EQ(config::load_config().apps.count("personal"), 0u);
}

TEST_F(ConfigFile, the_file_layout_matches_the_golden_file) {
  auto golden_path = support::source_dir() / "tests/config/golden/config.json";
  std::string golden = base::read_file(golden_path).value();
  write_file(golden);
  use_refusing_store();  // the golden file keeps its "account_token"
  config::Config c = config::load_config();
  EXPECT_EQ(c.words, (std::vector<std::string>{"Kubernetes", "café", "naïve \"quoted\""}));
  ASSERT_TRUE(c.bar_pos);
  EXPECT_EQ(*c.bar_pos, (config::BarPos{-40, 1080}));
  EXPECT_EQ(c.account_token, "vk-golden");

  ASSERT_TRUE(config::save_config(c));
  EXPECT_EQ(read_file(), golden);
}

// Loading, changing and saving must happen as one step. If two threads could load the same state,
// the later save would drop the other's word and fewer than 4 * 15 = 60 would remain.
TEST_F(ConfigFile, concurrent_updates_lose_no_change) {
  write_file("{}");
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = config::update_config([&](config::Config& c) { c.words.push_back(fmt::format("w{}-{}", t, i)); });
        ASSERT_TRUE(r) << r.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  config::Config c = config::load_config();
  EXPECT_EQ(c.words.size(), static_cast<std::size_t>(kThreads * kEach));
  // A temporary file left behind would mean that some save did not finish its replacement.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("config.json.tmp")) << entry.path();
  }
}

// The copy kept for the readers that ask every second: a fresh write, a change
// by another program after the copy was kept, a save of this process and
// another data folder are each seen at the next read.
TEST_F(ConfigFile, the_kept_copy_follows_every_change_of_the_file) {
  auto rewrite_in_place = [&](std::string_view text) {
    std::ofstream out(file(), std::ios::trunc);
    out << text;
  };
  write_file(R"({"cleanup": "full"})");
  EXPECT_EQ(config::load_config_kept().cleanup, "full");
  // The same size, the same file, very likely the same time stamp.
  rewrite_in_place(R"({"cleanup": "none"})");
  EXPECT_EQ(config::load_config_kept().cleanup, "none");
  // Settled, so the copy is kept; then changed again in place.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(config::load_config_kept().cleanup, "none");
  EXPECT_EQ(config::load_config_kept().cleanup, "none");
  rewrite_in_place(R"({"cleanup": "full"})");
  EXPECT_EQ(config::load_config_kept().cleanup, "full");
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.cleanup = "light"; }));
  EXPECT_EQ(config::load_config_kept().cleanup, "light");
  EXPECT_EQ(config::load_config_kept(), config::load_config());

  fs::path other = dir / "other";
  fs::create_directory(other);
  ASSERT_TRUE(base::atomic_write(other / "config.json", R"({"cleanup": "none"})"));
  ::setenv("VESK_DATA_DIR", other.c_str(), 1);
  EXPECT_EQ(config::load_config_kept().cleanup, "none");
}

TEST_F(ConfigFile, kept_copies_read_while_saves_go_on_end_on_the_last_save) {
  write_file("{}");
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) (void)config::load_config_kept();
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(config::update_config([&](config::Config& c) { c.words.push_back(fmt::format("w{}", i)); }));
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(config::load_config_kept().words.size(), 20u);
}

TEST_F(ConfigFile, a_refused_change_saves_nothing) {
  write_file(R"({"theme": "dark"})");
  auto r = config::update_config_checked([](config::Config& c) -> base::Result<void> {
    // The change is made before the refusal, so the test fails if the edited struct is saved
    // regardless of the result.
    c.theme = "light";
    return base::fail("no such theme");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no such theme");
  EXPECT_EQ(read_file(), R"({"theme": "dark"})");
}

TEST_F(ConfigFile, a_read_only_folder_still_loads_but_saves_fail) {
  // Root ignores permission bits, so the save would succeed and the test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  write_file(R"({"theme": "dark"})");
  // Files in the folder can still be opened, but no new entry can be created, which a save needs.
  // The fixture's TearDown gives the rights back so that the folder can be deleted.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  config::Config c = config::load_config();
  EXPECT_EQ(c.theme, "dark");
  EXPECT_FALSE(config::save_config(c));
}

TEST_F(ConfigFile, a_data_folder_that_is_a_file_gives_defaults_and_save_errors) {
  // With a plain file where the folder should be, nothing can be read or created beneath it.
  // Loading still has to return defaults, saving has to report the failure, and the file itself
  // must keep its content.
  fs::path blocker = dir / "blocker";
  ASSERT_TRUE(base::atomic_write(blocker, "x"));
  ::setenv("VESK_DATA_DIR", blocker.c_str(), 1);
  EXPECT_EQ(config::load_config(), config::default_config());
  EXPECT_FALSE(config::save_config(config::default_config()));
  EXPECT_EQ(base::read_file(blocker).value_or(""), "x");
}

TEST(ConfigRules, cleanup_level_and_audio_days) {
  struct Row {
    bool verbatim;
    const char* cleanup;
    config::CleanupLevel level;
  };
  // "verbatim" overrides any cleanup text. Otherwise only the exact lower-case words count, and
  // everything else, such as "FULL" or empty text, falls back to Light.
  const Row levels[] = {
      {true, "full", config::CleanupLevel::None},   {false, "none", config::CleanupLevel::None},
      {false, "full", config::CleanupLevel::Full},  {false, "light", config::CleanupLevel::Light},
      {false, "FULL", config::CleanupLevel::Light}, {false, "", config::CleanupLevel::Light},
  };
  for (const auto& row : levels) {
    SCOPED_TRACE(row.cleanup);
    config::Config c;
    c.verbatim = row.verbatim;
    c.cleanup = row.cleanup;
    EXPECT_EQ(config::cleanup_level(c), row.level);
  }

  struct Days {
    const char* history;
    std::uint32_t keep;
    std::uint32_t days;
  };
  // "never" gives 0 whatever the setting, and "day" caps it at 1, so 7 becomes 1 while 0 stays 0.
  // Any other text, known or not, leaves the number as it is.
  const Days days[] = {
      {"never", 7, 0}, {"day", 7, 1}, {"day", 0, 0}, {"day", 1, 1}, {"forever", 7, 7}, {"forever", 0, 0}, {"odd", 3, 3},
  };
  for (const auto& row : days) {
    SCOPED_TRACE(fmt::format("{} {}", row.history, row.keep));
    config::Config c;
    c.history = row.history;
    c.keep_audio_days = row.keep;
    EXPECT_EQ(config::audio_keep_days(c), row.days);
  }
}

}  // namespace
