/*
 * Tests the guard that switches the program's keys off while another dictation program runs: the
 * log line for a change, the loop with a scripted probe on a fake clock, and the real probe
 * against child processes with chosen command lines. The loop tests watch the process-wide keys_on
 * flag and the log file. The probe tests read the machine's process list, so a dictation program
 * that is really running makes them fail.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "hotkeys/hotkeys.h"

extern char** environ;

namespace {

TEST(Guard, LogsOnlyWhenThePresenceChanges) {
  struct Row {
    std::optional<std::string> running;
    std::optional<bool> last;
    std::optional<std::string> want;
  };
  // last tells whether another program was running at the previous check, and nullopt marks the
  // first check, which logs in either state. Later a line appears only on a change: "Handy" after
  // true gives none, "Voxtype" after false gives one.
  const Row rows[] = {
      {std::nullopt, std::nullopt, "Orvel keys are ON"},
      {"Handy", std::nullopt, "Handy is running: Orvel keys are OFF until it quits"},
      {"Voxtype", false, "Voxtype is running: Orvel keys are OFF until it quits"},
      {std::nullopt, true, "Orvel keys are ON"},
      {"Handy", true, std::nullopt},
      {std::nullopt, false, std::nullopt},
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
  // Returns the log lines without their first word, which differs from run to run. A missing log
  // gives an empty list, and a last line without a newline still counts.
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
  std::vector<std::optional<std::string>> presence{std::nullopt, "Whispering", "Whispering", std::nullopt};
  std::vector<bool> keys_seen;
  std::size_t checks = 0;
  std::stop_source stop;
  hotkeys::key_conflict_guard(stop.get_token(), clock, false, [&] {
    // Records the flag as the previous round left it, so the first call has nothing to record.
    // Four calls give three values: true after the first round, then false twice while the other
    // program runs.
    if (checks > 0) keys_seen.push_back(hotkeys::keys_on().load());
    auto running = presence[checks++];
    // Stopping inside the fourth call keeps presence from being read past its end. That round is
    // still completed, as the keys come back on and the third line is logged.
    if (checks == presence.size()) stop.request_stop();
    return running;
  });
  EXPECT_EQ(keys_seen, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(hotkeys::keys_on().load());
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"Orvel keys are ON",
                                                      "Whispering is running: Orvel keys are OFF until it quits",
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
  // The probe would report a running program and so turn the keys off, but with the third argument
  // true it must not be called at all.
  hotkeys::key_conflict_guard(stop.get_token(), clock, true, [&]() -> std::optional<std::string> {
    ++asked;
    return "Handy";
  });
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(hotkeys::keys_on().load());
  EXPECT_EQ(log_messages(), std::vector<std::string>{"Orvel keys are ON"});
}

TEST(GuardProbe, TheProgramNameIsTheFirstWordWithoutItsFolderInAnyCase) {
  // The first word loses its folder and must then match a known name as a whole, in any case; the
  // answer uses the known spelling, so VOXTYPE gives "Voxtype". A matching folder, a later
  // argument or a longer name such as whispering-notes does not count, and "/usr/bin/" leaves an
  // empty name.
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"handy", "Handy"},
      {"/opt/Handy/Handy --hidden", "Handy"},
      {"VOXTYPE daemon", "Voxtype"},
      {"/usr/lib/hyprwhspr/hyprwhspr", "hyprwhspr"},
      {"", std::nullopt},
      {"/usr/bin/", std::nullopt},
      {"python3 /usr/bin/whispering", std::nullopt},
      {"whispering-notes", std::nullopt},
      {"/home/handy/sleep 30", std::nullopt},
  };
  for (const auto& [line, name] : rows) EXPECT_EQ(hotkeys::dictation_app_in(line), name) << line;
}

// A child process, killed and reaped on scope exit.
struct Child {
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // A child that was not started has to be skipped: kill with pid 0 would signal the test's own
    // process group.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = 0;
};

// A sleeping child whose command line starts with argv0.
struct Sleeper : Child {
  explicit Sleeper(const std::string& argv0) {
    std::string name = argv0, seconds = "30";
    char* argv[] = {name.data(), seconds.data(), nullptr};
    // The program run is sleep, found through PATH, while its command line shows argv0 in first
    // place. After a failed spawn the pid is set to 0 so that the destructor leaves it alone.
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = 0;
  }
};

// Asks up to 250 times with 20 ms between, so about 5 seconds pass before it gives up.
std::optional<std::string> wait_for_dictation_app() {
  for (int i = 0; i < 250; ++i) {
    if (auto found = hotkeys::running_dictation_app()) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// A process the probe has already seen, that then runs a dictation program in
// its place, is judged by what it runs now.
void finds_a_process_seen_before_that_then_runs_a_dictation_program();

// One test, so no other case's children are running meanwhile: the probe sees
// every process of the machine, another test's among them.
TEST(GuardProbe, FindsEachOtherDictationProgramByTheFirstWordOfItsCommandLine) {
  ASSERT_EQ(hotkeys::running_dictation_app(), std::nullopt);
  struct Row {
    std::string argv0;
    std::optional<std::string> name;
  };
  const Row rows[] = {
      {"handy", "Handy"},
      {"/opt/Handy/Handy", "Handy"},
      {"/usr/bin/whispering", "Whispering"},
      {"voxtype", "Voxtype"},
      {"/usr/lib/hyprwhspr/hyprwhspr", "hyprwhspr"},
      {"handyman", std::nullopt},
      {"/usr/bin/voxtype-config", std::nullopt},
      {"my-whispering-notes", std::nullopt},
      {"/home/handy/sleep", std::nullopt},
  };
  // Rows with a name poll until the probe finds it. Rows without one ask once, since polling for
  // an absence would use up the whole wait.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argv0);
    {
      Sleeper other(row.argv0);
      ASSERT_GT(other.pid, 0);
      // posix_spawn returns once the child has exec'd, so its command line is in place.
      EXPECT_EQ(row.name ? wait_for_dictation_app() : hotkeys::running_dictation_app(), row.name);
    }
    // The child was killed and reaped at the brace above, so the probe must no longer report it.
    EXPECT_EQ(hotkeys::running_dictation_app(), std::nullopt);
  }
  SCOPED_TRACE("a process seen before that then runs a dictation program");
  finds_a_process_seen_before_that_then_runs_a_dictation_program();
}

void finds_a_process_seen_before_that_then_runs_a_dictation_program() {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe becomes the shell's standard input, so the shell waits in read until the test writes
  // a newline.
  posix_spawn_file_actions_adddup2(&actions, gate[0], 0);
  posix_spawn_file_actions_addclose(&actions, gate[1]);
  // exec replaces the shell without changing its pid, and bash's -a option makes the new command
  // line start with handy.
  std::string bash = "bash", c = "-c", script = "read -r _; exec -a handy sleep 30";
  char* argv[] = {bash.data(), c.data(), script.data(), nullptr};
  Child shell;
  int spawned = posix_spawnp(&shell.pid, "bash", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(gate[0]);
  // Done before the assertion, which may return and run the destructor on a pid that was not
  // filled in.
  if (spawned != 0) shell.pid = 0;
  ASSERT_EQ(spawned, 0);
  // This pass has to come before the newline is written: it lets the probe meet the pid while it
  // still belongs to bash.
  EXPECT_EQ(hotkeys::running_dictation_app(), std::nullopt);  // bash, waiting at its read
  ASSERT_EQ(::write(gate[1], "\n", 1), 1);
  ::close(gate[1]);
  // Waits for the new program by reading the command line directly, so the next
  // pass is the first to meet it.
  auto cmdline = std::filesystem::path("/proc") / std::to_string(shell.pid) / "cmdline";
  for (int i = 0; i < 500 && !base::read_file(cmdline).value_or("").starts_with("handy"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked once, without polling: a probe that kept its earlier verdict for this pid would answer
  // nullopt here.
  EXPECT_EQ(hotkeys::running_dictation_app(), "Handy");
}

}  // namespace
