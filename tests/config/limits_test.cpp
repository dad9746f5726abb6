// Hostile settings files and several processes on one data folder: depth, size
// and type limits, the symlink case, stale temporary files and the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "config/config_fixture.h"

namespace {

namespace fs = std::filesystem;
using testcfg::DataDirTest;

// Uses lstat, so a link reports its own bits and not its target's. A path that cannot be read
// gives 0, which matches neither 0644 nor 0600 below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The brackets balance, so depth is the only thing wrong with the text. Two levels give {"words":
// [[]]}, which is three deep counting the object.
std::string deep_text(std::size_t levels) {
  return "{\"words\": " + std::string(levels, '[') + std::string(levels, ']') + "}";
}

bool log_has(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

class SettingsLimits : public DataDirTest {};

// Each hostile file: defaults, a clear reason in the log, and the file kept as it is.
TEST_F(SettingsLimits, hostile_files_load_as_defaults_and_stay_untouched) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const Row rows[] = {
      {"nested 50,000 deep", [&](const fs::path& p) { ASSERT_TRUE(base::atomic_write(p, deep_text(50000))); },
       "JSON nested too deeply"},
      {"over 16 MiB",
       [&](const fs::path& p) {
         ASSERT_TRUE(base::atomic_write(p, "{\"user_name\": \"" + std::string(base::kSettingsFileBytes, 'a') + "\"}"));
       },
       "larger than 16777216 bytes"},
      {"a FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [&](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "a link to something that is not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(file());
    fs::remove(dir / "vesk.log");
    row.make(file());
    auto before = fs::symlink_status(file()).type();
    auto size = before == fs::file_type::regular ? fs::file_size(file()) : 0;
    config::Config loaded = config::load_config();
    EXPECT_EQ(loaded.words, config::default_config().words);
    EXPECT_TRUE(log_has(log_messages(), row.reason)) << (log_messages().empty() ? "" : log_messages().back());
    EXPECT_EQ(fs::symlink_status(file()).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(file()), size);
    }
  }
}

// Built by moves only: a copy of a value this deep would recurse once per level.
base::Json nested_value(std::size_t levels) {
  // The 1 in the middle adds no level: two turns of the loop give [[1]].
  base::Json v = 1;
  for (std::size_t i = 0; i < levels; ++i) v = base::Json::array({std::move(v)});
  return v;
}

// The record sits inside the file's object, a snippet one level further in: the
// deepest value saved is the deepest that loads again.
TEST_F(SettingsLimits, a_record_too_deep_to_load_again_is_never_saved) {
  struct Row {
    const char* name;
    bool snippet;
    std::size_t levels;
    bool saved;
  };
  // If the limit were 100, an extra of 99 arrays plus the file's object makes 100 and loads again;
  // a snippet has the snippets object around it too, so 98 is the deepest it can be.
  const Row rows[] = {
      {"an extra at the limit", false, base::kMaxJsonDepth - 1, true},
      {"an extra one past", false, base::kMaxJsonDepth, false},
      {"an extra 30,000 deep", false, 30000, false},
      {"a snippet at the limit", true, base::kMaxJsonDepth - 2, true},
      {"a snippet one past", true, base::kMaxJsonDepth - 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(R"({"user_name": "Ada"})");
    std::string before = read_file();
    config::Config c = config::load_config();
    (row.snippet ? c.snippets : c.extra)["deep"] = nested_value(row.levels);
    auto saved = config::save_config(c);
    if (!row.saved) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), base::kTooDeep);
      EXPECT_EQ(read_file(), before);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error();
    config::Config again = config::load_config();
    EXPECT_EQ(again.user_name, "Ada");
    // Only rows within the limit reach this comparison, which keeps its recursion short.
    EXPECT_EQ((row.snippet ? again.snippets : again.extra)["deep"], nested_value(row.levels));
  }
}

// The unreadable file is the person's link to a file outside the folder: the save
// keeps the old bytes in a private copy, then replaces the linked file; the link stays.
TEST_F(SettingsLimits, a_linked_unreadable_file_is_kept_as_bytes_and_the_save_goes_through_the_link) {
  fs::path outside = dir.parent_path() / (dir.filename().string() + "-outside.json");
  const std::string bytes = R"({"sounds": "yes", "words": ["kept"]})";
  ASSERT_TRUE(base::atomic_write(outside, bytes, 0644));
  fs::create_symlink(outside, file());
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.user_name = "new"; }));
  EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::symlink);
  EXPECT_EQ(fs::read_symlink(file()), outside);
  EXPECT_EQ(mode_of(outside), 0600u);
  EXPECT_EQ(read_json()["user_name"], "new");
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.path().filename().string().starts_with("config.json.unreadable-")) continue;
    ++kept;
    EXPECT_EQ(entry.symlink_status().type(), fs::file_type::regular);
    EXPECT_EQ(base::read_file(entry.path()).value(), bytes);
    EXPECT_EQ(mode_of(entry.path()), 0600u);
  }
  EXPECT_EQ(kept, 1);
  fs::remove(outside);
}

// Settings kept by a dotfile manager: config.json is the person's link to their own
// file elsewhere. It is read, each save replaces that file, and the link stays.
TEST_F(SettingsLimits, the_persons_link_to_the_settings_is_read_written_and_stays_a_link) {
  fs::path outside = dir.parent_path() / (dir.filename().string() + "-dotfiles.json");
  ASSERT_TRUE(base::atomic_write(outside, R"({"user_name": "Ada", "words": ["Orvel"]})"));
  fs::create_symlink(outside, file());
  EXPECT_EQ(config::load_config().words, std::vector<std::string>{"Orvel"});
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.words.push_back("Vesk"); }));
  EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::symlink);
  EXPECT_EQ(fs::read_symlink(file()), outside);
  auto saved = base::parse_json(base::read_file(outside).value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["words"], base::Json::array({"Orvel", "Vesk"}));
  EXPECT_EQ((*saved)["user_name"], "Ada");
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("config.json.unreadable-")) << entry.path();
  }

  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file takes root";
  ASSERT_EQ(::chown(outside.c_str(), 65534, 65534), 0);
  EXPECT_EQ(config::load_config().words, config::default_config().words);
  EXPECT_TRUE(log_has(log_messages(), "a link to another user's file"));
  fs::remove(outside);
}

TEST_F(SettingsLimits, stale_temporary_files_are_removed_and_nothing_else) {
  write_file(R"({"user_name": "Ada"})");
  for (const char* name : {"config.json.tmp-a1B2c3", "config.json.tmp-zzzzzz"}) {
    ASSERT_TRUE(base::atomic_write(dir / name, "{\"half"));
  }
  // One letter more than the real name, to catch a cleanup that matches on ".tmp-" or on a shorter
  // prefix.
  ASSERT_TRUE(base::atomic_write(dir / "config.jsonx.tmp-a1B2c3", "other"));
  config::remove_stale_temp_files(dir);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"config.json", "config.jsonx.tmp-a1B2c3", "settings.lock"}));
  EXPECT_EQ(read_json()["user_name"], "Ada");
}

// Runs fn in n child processes at once; true when every child ended with 0.
bool in_processes(int n, const std::function<bool(int)>& fn) {
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    // _exit ends the child without running exit handlers or flushing output buffers copied from
    // the parent, and keeps it from running on into the rest of the test.
    if (pid == 0) ::_exit(fn(i) ? 0 : 1);
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal counts as failed. The wait comes before ok is looked at, so the
    // remaining children are still reaped after a failure.
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

TEST_F(SettingsLimits, updates_from_several_processes_are_all_kept) {
  constexpr int kProcesses = 4, kUpdates = 50;
  (void)config::load_config();
  ASSERT_TRUE(in_processes(kProcesses, [](int p) {
    for (int n = 0; n < kUpdates; ++n) {
      auto r = config::update_config([&](config::Config& c) { c.words.push_back(fmt::format("p{}-{}", p, n)); });
      if (!r) return false;
    }
    return true;
  }));
  auto words = config::load_config().words;
  EXPECT_EQ(words.size(), std::size_t{kProcesses * kUpdates});
  // 4 x 50 gives 200 distinct words. The count alone would accept one word stored twice in place
  // of a lost one; the set would then hold 199.
  EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), std::size_t{kProcesses * kUpdates});
}

TEST_F(SettingsLimits, a_change_that_cannot_get_the_lock_fails_and_writes_nothing) {
  write_file(R"({"user_name": "Ada"})");
  std::string before = read_file();
  int fd = ::open((dir / config::kSettingsLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // another open file: counts as another process
  config::testing::set_settings_lock_wait(std::chrono::milliseconds(300));
  auto r = config::update_config([](config::Config& c) { c.user_name = "Bob"; });
  // The longer wait is put back and the lock released before the first ASSERT on the result, which
  // could leave the test early and pass the short wait on to later tests.
  config::testing::set_settings_lock_wait(std::chrono::seconds(10));
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), config::kSettingsBusy);
  EXPECT_EQ(read_file(), before);
  EXPECT_TRUE(config::update_config([](config::Config& c) { c.user_name = "Bob"; }));
  EXPECT_EQ(read_json()["user_name"], "Bob");
}

}  // namespace
