// The import of an older data folder: the settings merge, the history rows
// (including rows that sit only in the write-ahead log), all-or-none, and the
// first-run step.
#include "main/import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "account/session.h"
#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "config/config_fixture.h"
#include "credentials/credential_store.h"
#include "history/history.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using base::Json;

using support::ScopedEnv;

// One history row to seed. An empty ts becomes an SQL null through older_history; current_history
// dereferences it unchecked, so rows for the current side must carry a time.
struct Row {
  std::optional<double> ts;
  std::string raw;
  std::string text;
};

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvel-import-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    older = root / "older";
    current = root / "current";
    fs::create_directories(older);
    fs::create_directories(current);
    data_env.emplace("VESK_DATA_DIR", current.string());
    account::testing::reset_account_session(credentials::CredentialStore::memory());
    config::testing::forget_store_refusal();
  }
  void TearDown() override {
    writer.reset();
    data_env.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A failed ASSERT returns from this helper only; the test body goes on, with the file missing or
  // still holding its earlier text.
  static void write(const fs::path& p, std::string_view text) { ASSERT_TRUE(base::atomic_write(p, text)); }
  static Json read_json(const fs::path& p) { return Json::parse(base::read_file(p).value()); }

  // Rows written through a connection that stays open with checkpoints off, so
  // they live only in "history.sqlite-wal" until the test ends.
  void older_history(const std::vector<Row>& rows) {
    auto db = history::open_history(older);
    ASSERT_TRUE(db) << db.error();
    // Without this, SQLite could move the log into the main file once it grows past the automatic
    // limit. Closing the last connection would also do so, which is why the connection is handed
    // to writer below instead of ending with this function.
    ASSERT_TRUE(db->exec("pragma wal_autocheckpoint=0"));
    for (const auto& r : rows) {
      // The app name marks where a row came from: 'slack' for the older folder, 'mail' for the
      // current one. The audio column is not set, so it reads as null.
      auto stmt = db->prepare("insert into history (ts, app, seconds, raw, text) values (?1, 'slack', 2.5, ?2, ?3)");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(r.ts ? stmt->bind(1, *r.ts) : stmt->bind_null(1));
      ASSERT_TRUE(stmt->bind(2, r.raw));
      ASSERT_TRUE(stmt->bind(3, r.text));
      ASSERT_TRUE(stmt->step());
    }
    writer.emplace(std::move(*db));
  }

  // Unlike older_history, this lets its connection end with the function, so no connection of the
  // test is open on the current folder when the import starts.
  void current_history(const std::vector<Row>& rows) {
    auto db = history::open_history(current);
    ASSERT_TRUE(db) << db.error();
    for (const auto& r : rows) {
      auto stmt = db->prepare("insert into history (ts, app, seconds, raw, text) values (?1, 'mail', 1.0, ?2, ?3)");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->bind(1, *r.ts));
      ASSERT_TRUE(stmt->bind(2, r.raw));
      ASSERT_TRUE(stmt->bind(3, r.text));
      ASSERT_TRUE(stmt->step());
    }
  }

  // Gives each row as "text|audio|app", with "-" for a null audio. Sorting by id gives insertion
  // order, so an expected list also shows that imported rows come after the ones already there.
  std::vector<std::string> current_texts() {
    std::vector<std::string> out;
    auto db = history::open_history(current);
    auto stmt = db->prepare("select text, coalesce(audio,'-'), app from history order by id");
    while (stmt->step().value()) out.push_back(*stmt->text(0) + "|" + *stmt->text(1) + "|" + *stmt->text(2));
    return out;
  }

  fs::path root, older, current;
  std::optional<ScopedEnv> data_env;
  // Holds the older database open for the rest of the test; resetting it earlier would let SQLite
  // fold the log into the main file and undo what older_history sets up.
  std::optional<history::Database> writer;
};

TEST(MergeSettings, older_values_win_objects_merge_and_words_join) {
  struct Case {
    const char* name;
    const char* current;
    const char* older;
    const char* merged;
  } cases[] = {
      {"older scalar wins", R"({"theme":"light"})", R"({"theme":"dark"})", R"({"theme":"dark"})"},
      {"words: older first, a case variant of a listed word is not added", R"({"words":["ALPHA","gamma"]})",
       R"({"words":["alpha","beta"]})", R"({"words":["alpha","beta","gamma"]})"},
      {"words: duplicates of the older list stay, non-strings are appended", R"({"words":[3,"x"]})",
       R"({"words":["x","x"]})", R"({"words":["x","x",3]})"},
      {"another list is replaced", R"({"dismissed_banners":["a","b"]})", R"({"dismissed_banners":["c"]})",
       R"({"dismissed_banners":["c"]})"},
      {"an older-only key goes last, a current-only key stays in place", R"({"a":1,"b":2})", R"({"c":3,"a":9})",
       R"({"a":9,"b":2,"c":3})"},
      {"nested objects merge member by member", R"({"snippets":{"sig":"B","addr":"X"}})",
       R"({"snippets":{"sig":"A","hi":"H"}})", R"({"snippets":{"sig":"A","addr":"X","hi":"H"}})"},
      {"a type change takes the older value", R"({"styles":{"email":"formal"}})", R"({"styles":"none"})",
       R"({"styles":"none"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cur = Json::parse(c.current);
    orvel::merge_settings(cur, Json::parse(c.older));
    EXPECT_EQ(cur.dump(), Json::parse(c.merged).dump());
  }
}

// A negative history count is printed as it stands, not hidden or turned into zero.
TEST(ImportCountsText, names_every_count_in_order) {
  EXPECT_EQ(orvel::import_counts_text({4, 2, 1, -1}), "words 4, replacements 2, snippets 1, history rows -1");
}

TEST_F(Import, counts_read_arrays_objects_and_ignore_other_kinds) {
  write(older / "config.json", R"({"words":["a","b"],"replacements":{"x":"y"},"snippets":"none"})");
  older_history({{1.0, "r", "t"}, {2.0, "r2", "t2"}});
  // Two words, one member in the replacements object, zero for snippets because a string is not
  // counted, and two rows. Those rows sit only in the log, so counting has to read the log as well
  // as the main file.
  EXPECT_EQ(orvel::import_counts(older), (orvel::ImportCounts{2, 1, 0, 2}));
  // A folder that does not exist gives default counts instead of an error.
  EXPECT_EQ(orvel::import_counts(root / "nothing-here"), (orvel::ImportCounts{}));
}

TEST_F(Import, settings_are_merged_keeping_the_current_name_and_version) {
  write(older / "config.json",
        "\xEF\xBB\xBF"
        R"({"theme":"dark","user_name":"A","config_version":1,"words":["Orvel","PT12"],"zz_old":7})");
  write(current / "config.json", R"({"theme":"light","user_name":"B","words":["orvel","Tobin"]})");

  auto r = orvel::import_old_data(older, current);
  ASSERT_TRUE(r) << r.error();
  Json merged = read_json(current / "config.json");
  EXPECT_EQ(merged["theme"], "dark");
  EXPECT_EQ(merged["user_name"], "B");
  EXPECT_FALSE(merged.contains("config_version"));
  EXPECT_EQ(merged["words"], Json::parse(R"(["Orvel","PT12","Tobin"])"));
  EXPECT_EQ(merged.back(), 7);
  EXPECT_EQ(r->first.words, 2u);
  EXPECT_EQ(r->second.words, 3u);
  // No older history: the rows are untouched.
  EXPECT_EQ(r->first.history_rows, r->second.history_rows);
  EXPECT_FALSE(fs::exists(older / "history.sqlite"));
}

TEST_F(Import, unreadable_older_settings_change_nothing) {
  struct Case {
    const char* name;
    // No value means that no file is written at all, which is different from an empty file.
    std::optional<std::string> older_config;
    std::string error_start;
  } cases[] = {
      {"missing", std::nullopt, (older / "config.json").string() + ": No such file or directory"},
      {"not JSON", "{\"theme\": ", "old config.json: "},
      {"not an object", "[1, 2]", "old config.json: not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The current folder is made anew for each case, so the emptiness check at the end covers
    // every kind of leftover: settings, history, log or working copy.
    fs::remove_all(current, ec);
    fs::create_directories(current);
    fs::remove(older / "config.json", ec);
    if (c.older_config) write(older / "config.json", *c.older_config);
    auto r = orvel::import_old_data(older, current);
    ASSERT_FALSE(r);
    // Only the start is compared, because the parser's own wording may follow it.
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    EXPECT_TRUE(fs::is_empty(current));
  }
}

TEST_F(Import, history_rows_only_in_the_wal_are_added_once_without_recordings) {
  write(older / "config.json", "{}");
  older_history({{100.0, "one", "One."}, {200.0, "two", "Two."}, {300.0, "three", "Three."}});
  // The database file itself holds no row yet: everything is in the log.
  ASSERT_TRUE(fs::exists(older / "history.sqlite-wal"));
  fs::create_directories(root / "probe");
  fs::copy_file(older / "history.sqlite", root / "probe/history.sqlite");
  EXPECT_EQ(orvel::import_counts(root / "probe").history_rows, 0);
  std::string older_db = base::read_file(older / "history.sqlite").value();
  std::string older_wal = base::read_file(older / "history.sqlite-wal").value();

  current_history({{200.0, "two", "Two."}, {300.0, "other raw", "Three."}});
  auto r = orvel::import_old_data(older, current);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->first.history_rows, 2);
  EXPECT_EQ(r->second.history_rows, 4);
  // Equal time, raw and text: skipped; equal time and text with another raw: added.
  EXPECT_EQ(current_texts(),
            (std::vector<std::string>{"Two.|-|mail", "Three.|-|mail", "One.|-|slack", "Three.|-|slack"}));
  EXPECT_FALSE(fs::exists(current / "import-tmp"));
  EXPECT_EQ(base::read_file(older / "history.sqlite").value(), older_db);
  EXPECT_EQ(base::read_file(older / "history.sqlite-wal").value(), older_wal);

  auto again = orvel::import_old_data(older, current);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->first.history_rows, 4);
  EXPECT_EQ(again->second.history_rows, 4);
}

TEST_F(Import, a_row_without_time_adds_no_row_and_keeps_the_merged_settings) {
  write(older / "config.json", R"({"theme":"dark"})");
  older_history({{100.0, "one", "One."}, {std::nullopt, "two", "Two."}});
  auto r = orvel::import_old_data(older, current);
  ASSERT_FALSE(r);
  EXPECT_EQ(orvel::import_counts(current).history_rows, 0);
  EXPECT_EQ(read_json(current / "config.json")["theme"], "dark");
  // The copy of the older history goes with the failure.
  EXPECT_FALSE(fs::exists(current / "import-tmp"));
}

// Settings kept by a dotfile manager: the merge goes into the linked file, the link stays.
TEST_F(Import, a_linked_current_settings_file_takes_the_merge_and_stays_a_link) {
  write(older / "config.json", R"({"theme":"dark","words":["older"]})");
  const fs::path dotfiles = root / "dotfiles.json";
  write(dotfiles, R"({"words":["current"]})");
  fs::create_symlink(dotfiles, current / "config.json");
  auto r = orvel::import_old_data(older, current);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::symlink_status(current / "config.json").type(), fs::file_type::symlink);
  EXPECT_EQ(read_json(dotfiles)["theme"], "dark");
  EXPECT_EQ(read_json(dotfiles)["words"], Json::array({"older", "current"}));
  EXPECT_EQ(r->first.words, 1);
}

// A killed import leaves its copy of the older history; the next start removes it,
// but never while an import (which holds the settings lock) may be running.
TEST_F(Import, a_start_after_a_killed_import_leaves_no_copy) {
  fs::create_directories(current / "import-tmp");
  write(current / "import-tmp/history.sqlite", "a copy of every older row");
  // Another open file of the lock: as an import in another process holds it.
  int fd = ::open((current / config::kSettingsLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  config::testing::set_settings_lock_wait(std::chrono::milliseconds(100));
  orvel::remove_import_leftovers(current);
  config::testing::set_settings_lock_wait(std::chrono::seconds(10));
  EXPECT_TRUE(fs::exists(current / "import-tmp/history.sqlite")) << "an import may be running";
  ::close(fd);
  orvel::remove_import_leftovers(current);
  EXPECT_FALSE(fs::exists(fs::symlink_status(current / "import-tmp")));
  EXPECT_NE(base::read_file(current / "vesk.log").value_or("").find("import: removed"), std::string::npos);
}

TEST_F(Import, the_older_key_wins_like_every_older_value_and_a_stored_one_stays_out_of_the_file) {
  struct Case {
    const char* name;
    std::string stored_before;
    std::string older_file;
    std::string stored_after;
  } cases[] = {
      {"an empty store takes the older key", "", R"({"account_token":"vk-old","theme":"dark"})", "vk-old"},
      {"the older key replaces a stored one", "vk-current", R"({"account_token":"vk-old","theme":"dark"})", "vk-old"},
      {"no older key keeps the stored one", "vk-current", R"({"theme":"dark"})", "vk-current"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account::testing::reset_account_session(credentials::CredentialStore::memory());
    if (!c.stored_before.empty()) {
      ASSERT_TRUE(config::store_vesk_key(c.stored_before));
    }
    write(older / "config.json", c.older_file);
    ASSERT_TRUE(orvel::import_old_data(older, current));
    EXPECT_EQ(config::load_vesk_key(), c.stored_after);
    std::string file = base::read_file(current / "config.json").value();
    EXPECT_EQ(file.find("vk-"), std::string::npos);
    EXPECT_EQ(file.find("account_token"), std::string::npos);
  }
}

TEST_F(Import, an_older_key_the_store_refuses_stays_in_the_private_settings_file) {
  auto keychain = std::make_shared<testcfg::FakeKeychain>();
  keychain->refuse_writes = true;
  account::testing::reset_account_session(credentials::CredentialStore::keychain("Orvel", keychain));
  write(older / "config.json", R"({"account_token":"vk-old","theme":"dark"})");
  ASSERT_TRUE(orvel::import_old_data(older, current));
  EXPECT_TRUE(keychain->entries.empty());
  auto merged = read_json(current / "config.json");
  EXPECT_EQ(merged["account_token"], "vk-old");
  const std::string file = base::read_file(current / "config.json").value();
  EXPECT_GT(file.rfind("\"account_token\""), file.rfind("\"theme\"")) << "the last member";
  struct stat st {};
  ASSERT_EQ(::stat((current / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string log = base::read_file(current / "vesk.log").value_or("");
  EXPECT_NE(log.find("import: the credential store would not keep the older Vesk key; it stays in config.json"),
            std::string::npos);
  EXPECT_EQ(log.find("vk-old"), std::string::npos);
  // The next load keeps it in the record, as for any key the store refuses.
  EXPECT_EQ(config::load_config().account_token, "vk-old");
}

TEST_F(Import, first_run_imports_from_the_older_folder_only_on_a_fresh_data_folder) {
  // The fixture's data folder variable is removed for this test, because an explicit folder turns
  // the first-run step off. It is put back at the end of the scope, before TearDown restores the
  // value from before the test.
  ScopedEnv no_data_dir("VESK_DATA_DIR", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", (root / "xdg").string());
  fs::path old_dir = root / "xdg/Vesk";
  fs::path new_dir = root / "xdg/Orvel";
  EXPECT_EQ(orvel::older_data_dir(), old_dir);
  fs::create_directories(old_dir);
  write(old_dir / "config.json", R"({"theme":"dark","words":["Larkfield"]})");

  // The new folder does not exist yet, so the step has to create it before it can import.
  orvel::first_run_migration();
  EXPECT_EQ(read_json(new_dir / "config.json")["theme"], "dark");
  std::string log = base::read_file(new_dir / "vesk.log").value_or("");
  EXPECT_NE(log.find(" migrated from " + old_dir.string() + "\n"), std::string::npos) << log;

  // A data folder with settings is left alone.
  write(old_dir / "config.json", R"({"theme":"system"})");
  // The older theme is now "system", so the "dark" checked next can only come from the first run
  // and shows that nothing was imported again.
  orvel::first_run_migration();
  EXPECT_EQ(read_json(new_dir / "config.json")["theme"], "dark");
}

// The older folder is present and valid here; the fixture's VESK_DATA_DIR alone is what stops the
// step.
TEST_F(Import, first_run_does_nothing_with_an_explicit_data_folder) {
  ScopedEnv xdg("XDG_DATA_HOME", (root / "xdg").string());
  fs::create_directories(root / "xdg/Vesk");
  write(root / "xdg/Vesk/config.json", R"({"theme":"dark"})");
  orvel::first_run_migration();
  EXPECT_FALSE(fs::exists(current / "config.json"));
  EXPECT_FALSE(fs::exists(root / "xdg/Orvel"));
}

}  // namespace

namespace {

// Hostile older folders: each import fails with a clear error and leaves the
// current "config.json" and history exactly as they were.
TEST_F(Import, hostile_older_folders_leave_the_current_folder_unchanged) {
  struct Case {
    const char* name;
    // Runs inside the loop, after the older folder has been emptied, so one case's files never
    // meet those of another.
    std::function<void()> make;
    std::string error_part;
  } cases[] = {
      {"a wrong-typed older value", [&] { write(older / "config.json", R"({"sounds":"yes","words":["x"]})"); },
       "merged config.json: sounds: expected true or false"},
      {"a FIFO as config.json", [&] { ASSERT_EQ(::mkfifo((older / "config.json").c_str(), 0600), 0); },
       "config.json: not a regular file"},
      {"/dev/zero as config.json", [&] { fs::create_symlink("/dev/zero", older / "config.json"); },
       "config.json: is a symbolic link"},
      {"nested 50,000 deep",
       [&] { write(older / "config.json", "{\"words\":" + std::string(50000, '[') + std::string(50000, ']') + "}"); },
       "old config.json: JSON nested too deeply"},
      {"/dev/zero as history.sqlite",
       [&] {
         // These settings would merge on their own, so an unchanged current file shows that the
         // history file is checked before the settings are saved. A row without a time is found
         // only after that save.
         write(older / "config.json", R"({"theme":"dark"})");
         fs::create_symlink("/dev/zero", older / "history.sqlite");
       },
       "history.sqlite: not a regular file"},
      {"a FIFO as the write-ahead log",
       [&] {
         write(older / "config.json", R"({"theme":"dark"})");
         // SQLite takes an empty file as an empty database, so the error has to come from the log.
         // A plain blocking open of a FIFO that has no writer would hang, so its kind must be
         // found out without one.
         write(older / "history.sqlite", "");
         ASSERT_EQ(::mkfifo((older / "history.sqlite-wal").c_str(), 0600), 0);
       },
       "history.sqlite-wal: not a regular file"},
      {"a history.sqlite that is no database",
       [&] {
         write(older / "config.json", R"({"theme":"dark"})");
         // A regular file of the letter z passes the file-kind check but lacks the SQLite header,
         // so this error comes from reading it as a database.
         write(older / "history.sqlite", std::string(8192, 'z'));
       },
       "not a database"},
  };
  write(current / "config.json", R"({"theme":"light","user_name":"Ada","words":["mine"]})");
  current_history({{5.0, "r", "kept"}});
  // The current folder is set up once for all cases, so a change made by any one of them would
  // also show in those after it.
  const std::string before = base::read_file(current / "config.json").value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all deletes a symbolic link itself and does not follow it, so the device behind the
    // link is left alone.
    fs::remove_all(older, ec);
    fs::create_directories(older);
    c.make();
    auto r = orvel::import_old_data(older, current);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_EQ(base::read_file(current / "config.json").value(), before);
    EXPECT_EQ(current_texts(), (std::vector<std::string>{"kept|-|mail"}));
  }
}

// A settings writer in another process while imports run: no word is lost.
TEST_F(Import, an_import_beside_a_writer_loses_nothing) {
  write(older / "config.json", R"({"words":["old-1","old-2"]})");
  write(current / "config.json", R"({"words":["start"]})");
  constexpr int kUpdates = 50;
  pid_t child = ::fork();
  // The child inherits VESK_DATA_DIR and so updates the same file. It leaves through _exit,
  // because a normal return would run the fixture's TearDown and delete the folder the parent is
  // still using.
  if (child == 0) {
    for (int n = 0; n < kUpdates; ++n) {
      auto r = config::update_config([&](config::Config& c) { c.words.push_back("w" + std::to_string(n)); });
      if (!r) ::_exit(1);
    }
    ::_exit(0);
  }
  // The result is kept and checked only after waitpid, so a failed import cannot end the test
  // while the child is still writing. After a failure the && skips the remaining imports.
  bool imported = true;
  for (int i = 0; i < 10; ++i) imported = imported && orvel::import_old_data(older, current).has_value();
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child's exit code is checked first: a failed update there would also leave words missing,
  // for a reason other than a lost write.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(imported);
  std::vector<std::string> words = config::load_config().words;
  // The order depends on how the two processes interleave, so only presence is checked: 50 words
  // from the child, two older ones and "start".
  std::set<std::string> have(words.begin(), words.end());
  for (int n = 0; n < kUpdates; ++n) EXPECT_TRUE(have.contains("w" + std::to_string(n))) << n;
  for (const char* w : {"old-1", "old-2", "start"}) EXPECT_TRUE(have.contains(w)) << w;
}

}  // namespace
