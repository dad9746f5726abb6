// The updater's real install and exec, run by a small program that restarts itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/process.h"

namespace {

namespace fs = std::filesystem;

// Without the variable, the build folder is found from the running test itself: the parent of the
// folder that holds its executable.
fs::path probe_program() {
  const char* dir = std::getenv("ORVEL_BINARY_DIR");
  std::error_code ec;
  fs::path build = dir ? fs::path(dir) : fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  return build / "tests/orvel-restart-probe";
}

TEST(UpdaterRestart, the_installed_program_starts_with_the_same_arguments_and_finds_the_lock_free) {
  std::string tmpl = (fs::temp_directory_path() / "orvel-restart-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place, so dir is taken from tmpl only afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::error_code ec;
  // The probe replaces its own file, so it works on a copy and the built one stays as it was.
  fs::copy_file(probe_program(), dir / "orvel", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::permissions(dir / "orvel", fs::perms(0755));

  auto run = base::run_program({(dir / "orvel").string(), "first", dir.string()},
                               {.capture_stdout = true, .timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  // The exec keeps the process and its open stdout, so the restarted program's line arrives in the
  // same capture.
  EXPECT_EQ(run->out, "second: lock free\n");
  EXPECT_TRUE(fs::exists(dir / "orvel.previous"));
  fs::remove_all(dir, ec);
}

}  // namespace
