// Which data folder a mode touches, and what it does to one that exists.
#include <sys/stat.h>

#include <fmt/format.h>

#include "program.h"

namespace {

using modes_test::ProgramTest;
namespace fs = std::filesystem;

// The mask drops the file type and keeps the permission and special bits: 040755 gives 0755. A
// path that cannot be read gives 0, which equals none of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class DataFolder : public ProgramTest {};

TEST_F(DataFolder, demo_and_check_modes_touch_no_folder_they_are_not_given) {
  ::unsetenv("VESK_DATA_DIR");
  // Lies beside the home folder, not in it, so the manifest itself cannot make the emptiness check
  // fail.
  const std::string manifest = (root() / "case/latest.json").string();
  ASSERT_TRUE(base::atomic_write(manifest, "{}"));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--update-demo"}, {"--hub-demo"}, {"--hub-demo", "--empty"}, {"--check-manifest", manifest}}) {
    SCOPED_TRACE(args.front());
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_empty(home)) << "the default data folder was made";
  }
}

TEST_F(DataFolder, an_existing_folder_keeps_its_mode_and_the_log_says_when_it_is_open) {
  struct Case {
    const char* name;
    fs::path folder;
    unsigned before;  // 0: Orvel makes it
    unsigned after;
    bool logged;
  } cases[] = {
      {"a folder open to others", data, 0755, 0755, true},
      {"the home folder", home, 0750, 0750, true},
      {"a private folder", data, 0700, 0700, false},
      {"a folder Orvel makes", root() / "case/new", 0, 0700, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 0 means the folder must not exist yet, so there is nothing to set a mode on.
    if (c.before) fs::permissions(c.folder, static_cast<fs::perms>(c.before));
    // Two rows use the same data folder: the line logged at 0755 would otherwise still be found in
    // the 0700 row.
    fs::remove(c.folder / "vesk.log");
    ::setenv("VESK_DATA_DIR", c.folder.c_str(), 1);
    auto r = run({"--signout"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mode_of(c.folder), c.after);
    auto log = base::read_file(c.folder / "vesk.log").value_or("");
    // A missing log reads as empty and so counts as not logged.
    EXPECT_EQ(log.find(fmt::format("data folder {} is open to others", c.folder.string())) != std::string::npos,
              c.logged)
        << log;
  }
}

}  // namespace
