#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "hotkeys/hotkeys.h"

extern char** environ;

namespace {

TEST(Guard, LogsOnlyWhenThePresenceChanges) {
  struct Row {
    bool running;
    std::optional<bool> last;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {false, std::nullopt, "Orvel keys are ON"},
      {true, std::nullopt, "Wispr Flow is running: Orvel keys are OFF until it quits"},
      {true, false, "Wispr Flow is running: Orvel keys are OFF until it quits"},
      {false, true, "Orvel keys are ON"},
      {true, true, std::nullopt},
      {false, false, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(hotkeys::guard_log_line({r.running, r.last}), r.want);
}

struct GuardLoop : ::testing::Test {
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("guard-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    setenv("VESK_DATA_DIR", dir.c_str(), 1);
    hotkeys::keys_on().store(true);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    hotkeys::keys_on().store(true);
  }
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    auto text = base::read_file(dir / "vesk.log");
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto line = rest.substr(0, nl);
      out.emplace_back(line.substr(line.find(' ') + 1));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return out;
  }
  std::filesystem::path dir;
};

TEST_F(GuardLoop, SwitchesKeysOffWhileTheOtherAppRunsAndOnWhenItQuits) {
  base::FakeClock clock(true);
  std::vector<bool> presence{false, true, true, false};
  std::vector<bool> keys_seen;
  std::size_t checks = 0;
  std::stop_source stop;
  hotkeys::key_conflict_guard(stop.get_token(), clock, false, [&] {
    if (checks > 0) keys_seen.push_back(hotkeys::keys_on().load());
    bool running = presence[checks++];
    if (checks == presence.size()) stop.request_stop();
    return running;
  });
  EXPECT_EQ(keys_seen, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(hotkeys::keys_on().load());
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"Orvel keys are ON",
                                                      "Wispr Flow is running: Orvel keys are OFF until it quits",
                                                      "Orvel keys are ON"}));
}

TEST_F(GuardLoop, ForcedKeysNeverAskAndLogOnceAtStart) {
  base::FakeClock clock(true);
  int asked = 0;
  std::stop_source stop;
  auto start = clock.now();
  // Each round sleeps 2 s on the fake clock; stop after three rounds.
  std::jthread stopper([&] {
    while (clock.now() < start + std::chrono::seconds(6)) std::this_thread::yield();
    stop.request_stop();
  });
  hotkeys::key_conflict_guard(stop.get_token(), clock, true, [&] {
    ++asked;
    return true;
  });
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(hotkeys::keys_on().load());
  EXPECT_EQ(log_messages(), std::vector<std::string>{"Orvel keys are ON"});
}

TEST(GuardProbe, SeesAProcessWhoseCommandLineMatches) {
  EXPECT_FALSE(hotkeys::other_dictation_app_running());
  pid_t pid = 0;
  char arg0[] = "wispr-flow-guard-test";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = hotkeys::other_dictation_app_running();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(hotkeys::other_dictation_app_running());
}

}  // namespace
