/*
 * Exercises switching the desktop autostart entry on and off inside a scratch folder. The settings
 * calls take the demo flag first and the wanted state second, and the tests compare the resulting
 * file, its path and the error wording. Entries that were written go through the external
 * desktop-file-validate tool, so that program has to be installed. The last two tests skip the
 * settings layer and check the entry text that the platform layer builds from a program path.
 */
#include <gtest/gtest.h>

#include "support/scratch.h"
#include "base/file.h"
#include "base/process.h"
#include "platform/login_item.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;

class LoginItem : public scratch::ScratchTest {};

// desktop-file-validate prints its complaints and exits non-zero on errors.
void expect_valid_entry(const fs::path& file) {
  auto run = base::run_program({"desktop-file-validate", file.string()}, {.capture_stdout = true});
  // A failed ASSERT leaves just this helper; the calling test carries on with its next line.
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->out;
  // A warning alone can leave the exit code at zero, so the output has to be empty as well.
  EXPECT_EQ(run->out, "") << "warnings for " << file;
}

TEST_F(LoginItem, on_writes_a_valid_autostart_entry_for_the_running_program) {
  ASSERT_TRUE(settings::set_login_item(false, true));
  fs::path file = root_ / "xdg" / "autostart" / "com.orvel.desktop.desktop";
  EXPECT_EQ(settings::login_item_path(false), file);
  EXPECT_TRUE(settings::login_item_exists(false));
  expect_valid_entry(file);
  std::string text = base::read_file(file).value();
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The closing quote and newline pin the end of the line, so an added argument would fail here.
  // The path is compared unescaped, which holds as long as the test binary's own path has no
  // character that the entry must escape, such as $ or %.
  EXPECT_NE(text.find("Exec=\"" + exe + "\"\n"), std::string::npos) << text;
}

TEST_F(LoginItem, demo_label_names_its_own_file_and_leaves_the_normal_one_alone) {
  ASSERT_TRUE(settings::set_login_item(true, true));
  EXPECT_EQ(settings::login_item_path(true).filename(), "com.orvel.desktop.demo.desktop");
  EXPECT_TRUE(settings::login_item_exists(true));
  EXPECT_FALSE(settings::login_item_exists(false));
  expect_valid_entry(settings::login_item_path(true));
}

TEST_F(LoginItem, off_removes_the_entry_and_off_again_still_succeeds) {
  ASSERT_TRUE(settings::set_login_item(false, true));
  ASSERT_TRUE(settings::set_login_item(false, false));
  EXPECT_FALSE(settings::login_item_exists(false));
  // Removing an entry that is already absent counts as success.
  EXPECT_TRUE(settings::set_login_item(false, false));
}

TEST_F(LoginItem, relative_xdg_config_home_is_ignored_for_the_home_folder) {
  support::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
  // HOME is set too, so the expected fallback does not depend on the account that runs the test.
  support::ScopedEnv home("HOME", (root_ / "home").string());
  EXPECT_EQ(platform::autostart_dir(), root_ / "home" / ".config" / "autostart");
}

TEST_F(LoginItem, failures_answer_the_system_text_and_the_change_wording) {
  // A file where the autostart folder should be: the folder cannot be made.
  write_file(root_ / "xdg", "not a folder");
  auto folder = settings::set_login_item(false, true);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().find("macOS"), std::string::npos) << folder.error();
  EXPECT_FALSE(folder.error().empty());
  // The plain file has to go first, or the folders below could not be created under the same name.
  fs::remove(root_ / "xdg");

  // A non-empty folder in the entry's place can be neither replaced nor removed.
  fs::create_directories(settings::login_item_path(false) / "inside");
  for (bool on : {true, false}) {
    auto change = settings::set_login_item(false, on);
    ASSERT_FALSE(change) << on;
    // Only the fixed start and end are compared, because the system's own text stands between
    // them.
    EXPECT_TRUE(change.error().starts_with("The desktop would not change the autostart entry (")) << change.error();
    EXPECT_TRUE(change.error().ends_with(").")) << change.error();
  }
}

struct ExecCase {
  const char* name;
  const char* path;
  const char* exec_line;
};

TEST_F(LoginItem, exec_line_quotes_every_reserved_character_and_validates) {
  // Two layers of escaping add up. One backslash in the path becomes two by the quoting rule and
  // four by the string rule of the file format; a quote, dollar or backtick gets two backslashes
  // in front. A percent sign is doubled, while a blank or ampersand needs nothing beyond the
  // surrounding quotes.
  const ExecCase cases[] = {
      {"plain", "/opt/orvel/orvel", "Exec=\"/opt/orvel/orvel\""},
      {"blank and ampersand", "/opt/a b&c/orvel", "Exec=\"/opt/a b&c/orvel\""},
      {"quote dollar backtick", "/opt/\"$`/orvel", "Exec=\"/opt/\\\\\"\\\\$\\\\`/orvel\""},
      {"backslash", "/opt/a\\b/orvel", "Exec=\"/opt/a\\\\\\\\b/orvel\""},
      {"percent", "/opt/100%/orvel", "Exec=\"/opt/100%%/orvel\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = platform::autostart_entry(c.path);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_NE(entry->find(std::string(c.exec_line) + "\n"), std::string::npos) << *entry;
    fs::path file = root_ / "check" / "com.orvel.desktop.desktop";
    write_file(file, *entry);
    expect_valid_entry(file);
  }
}

TEST_F(LoginItem, program_paths_that_cannot_be_written_are_refused) {
  EXPECT_FALSE(platform::autostart_entry("relative/orvel"));
  // The byte 0xFF never occurs in valid UTF-8, so this path has no text form to put in the entry.
  EXPECT_FALSE(platform::autostart_entry("/opt/\xff/orvel"));
}

}  // namespace
