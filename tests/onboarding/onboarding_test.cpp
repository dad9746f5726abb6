// The first-run commands on a scratch data folder, the simulated desktop and
// the simulated microphones.
#include "onboarding/onboarding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "audio/audio.h"
#include "base/channel.h"
#include "base/file.h"
#include "base/process.h"
#include "cloud/sign_in.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "platform/audio.h"
#include "platform/sim/audio_sim.h"
#include "platform/sim/sim_desktop.h"
#include "platform/workspace.h"
#include "runtime/jobs.h"
#include "settings/settings.h"
#include "support/scratch.h"

namespace {

using base::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(OnboardingDue, by_setup_state_and_sign_in_mode) {
  struct Case {
    const char* state;
    const char* mode;
    bool due;
  } cases[] = {
      {"", "out", true},
      {"", "account", false},
      {"", "key", false},
      {"running", "out", true},
      {"running", "account", true},
      {"running", "key", false},
      {"running", "signedout", false},
      {"done", "out", false},
      {"done", "account", false},
      {"Done", "out", true},
      {"Done", "key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + "/" + c.mode);
    EXPECT_EQ(onboarding::onboarding_due(c.state, c.mode), c.due);
  }
}

// Fixture for the setup commands. What it installs is process-wide, so tests on it must run one
// after another within a process, and anything a test leaves switched on has to be undone in
// TearDown.
class Onboarding : public scratch::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    desktop = platform::install_sim_desktop();
    sim_audio = std::make_shared<platform::SimAudio>();
    platform::set_audio_backend(sim_audio);
    // Static, so it outlives a test; without this reset a "key" or "account" set by an earlier
    // test would decide the next one.
    mode = "out";
    // A hot-key state in place, as after the start, so a re-apply shows in it.
    auto [tx, rx] = base::channel<runtime::HotkeyAction>();
    // The receiver is kept as a member so that the channel's reading end lives as long as the
    // test, while the sending end moves into the hook state.
    hotkey_rx.emplace(std::move(rx));
    hotkeys::fill_hook_state(std::move(tx), {});
    // The lambdas read `mode` at each call, so a test changes the sign-in mode by plain
    // assignment. That is how the one-argument onboarding_due gets its mode here.
    cloud::testing::set_sign_in_answers(cloud::SignInAnswers{
        .mode = [](const config::Config&) { return mode; },
        .credential = [](const config::Config&) -> base::Result<std::string> { return base::fail("none"); },
        .has_credential = [](const config::Config&) { return false; },
        .forget_access_token = [] {},
    });
  }
  // The microphone goes off first: that raises the generation, which tells a meter thread still
  // running that it has been replaced, before the state and scratch folder it was started with are
  // taken away.
  void TearDown() override {
    onboarding::ob_mic(false);
    // The starter is global too. Without this, the recording or refusing one would stay in force
    // and the meter test, which needs a real thread, would never see a stream open.
    onboarding::set_mic_thread_starter(nullptr);
    cloud::testing::set_sign_in_answers(std::nullopt);
    hotkeys::clear_hook_state();
    ScratchTest::TearDown();
  }
  // The raw text rather than the parsed settings, so that a test can tell a rewritten file from an
  // untouched one even when the values are equal. A file that can't be read gives "".
  std::string config_text() { return base::read_file(data_ / "config.json").value_or(""); }

  static inline std::string mode;
  std::shared_ptr<platform::SimDesktop> desktop;
  std::shared_ptr<platform::SimAudio> sim_audio;
  std::optional<base::Receiver<runtime::HotkeyAction>> hotkey_rx;
};

// Uses the overload that takes the state alone and asks the sign-in answers for the mode. The
// first line also shows that the settings loaded from an empty folder carry a state that counts as
// due.
TEST_F(Onboarding, a_fresh_folder_is_due_until_done_unless_signed_in_another_way) {
  EXPECT_TRUE(onboarding::onboarding_due(config::load_config().onboarding));
  mode = "key";
  EXPECT_FALSE(onboarding::onboarding_due(""));
  mode = "account";
  EXPECT_TRUE(onboarding::onboarding_due("running"));
}

TEST_F(Onboarding, setup_state_changes_write_the_settings_and_take_the_chords_again) {
  // `before` is the state already saved, `state` and `first` are the arguments of the command, and
  // `after` and `login_item` are what must be found afterwards. The login item is expected just
  // where "done" meets `first`; "done" alone must not create it.
  struct Case {
    const char* name;
    std::string before;
    const char* state;
    bool first;
    std::string after;
    bool login_item;
  } cases[] = {
      {"the first step left", "", "running", true, "running", false},
      {"running over done stays done", "done", "running", true, "done", false},
      {"done without first", "running", "done", false, "done", false},
      {"done at the end of a first run", "running", "done", true, "done", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)settings::set_login_item(false, false);
    // Saves ctrl+f9 without putting it in force, so the file and the live chords can be made to
    // differ below.
    ASSERT_TRUE(config::update_config([&](config::Config& s) {
      s.onboarding = c.before;
      s.hold_to_talk = "ctrl+f9";
    }));
    // Written in another form and with other chords in force: the command's own save and re-apply show.
    write_file(data_ / "config.json", config::config_to_json(config::load_config(), false).dump());
    hotkeys::set_shortcut_texts({.hold_to_talk = "alt+space"});
    // Taken after the file was rewritten in the other form; taken any earlier, the comparison
    // would succeed without the command having saved anything.
    const std::string before = config_text();

    ASSERT_TRUE(onboarding::ob_state(c.state, c.first));
    EXPECT_EQ(config::load_config().onboarding, c.after);
    // For "running over done stays done" no value changes, so the texts can differ only in layout.
    // That difference is the proof of a save.
    EXPECT_NE(config_text(), before) << "written also when the state stays";
    EXPECT_EQ(hotkeys::with_hook_state([](hotkeys::HookState& s) { return s.chords.hold_to_talk; }),
              hotkeys::parse_chord("ctrl+f9"));
    EXPECT_EQ(settings::login_item_exists(false), c.login_item);
  }
  (void)settings::set_login_item(false, false);
}

// Two ways to fail: a word the command doesn't know, and a save that can't be completed. Both must
// leave the settings, the chords and the login item as they were.
TEST_F(Onboarding, a_refused_state_or_a_failed_save_changes_nothing) {
  ASSERT_TRUE(config::update_config([](config::Config& s) { s.onboarding = "running"; }));
  const std::string before = config_text();
  // The empty state is accepted by onboarding_due as a stored value, but it is not a state the
  // command may set.
  for (const char* word : {"Done", "finished", ""}) {
    SCOPED_TRACE(word);
    auto refused = onboarding::ob_state(word, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unknown setup state.");
    EXPECT_EQ(config_text(), before) << "byte for byte";
  }

  (void)settings::set_login_item(false, false);
  hotkeys::set_shortcut_texts({.hold_to_talk = "alt+space"});
  // This save does not touch the chords in force: alt+space, set just before, must still be there
  // at the check after the failed command.
  ASSERT_TRUE(config::update_config([](config::Config& s) { s.hold_to_talk = "ctrl+f9"; }));
  // A folder where the settings file should be: the rename over it fails.
  fs::remove(data_ / "config.json");
  // The child folder keeps config.json from being an empty directory, which a plain remove could
  // clear out of the way.
  fs::create_directories(data_ / "config.json" / "blocker");
  auto failed = onboarding::ob_state("done", true);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(hotkeys::with_hook_state([](hotkeys::HookState& s) { return s.chords.hold_to_talk; }),
            hotkeys::parse_chord("alt+space"))
      << "the chords are left alone";
  EXPECT_FALSE(settings::login_item_exists(false)) << "and so is the login item";
}

// Only a button that can act is offered; a click on another id only logs.
TEST_F(Onboarding, a_permission_button_acts_or_logs_and_opens_nothing_else) {
  for (const char* pane : {"accessibility", "input_monitoring", "keyboard", "Microphone"}) {
    SCOPED_TRACE(pane);
    onboarding::mac_open_settings(pane);
    EXPECT_NE(log_text().find(fmt::format("setup: nothing to do for \"{}\"", pane)), std::string::npos) << log_text();
  }
  onboarding::mac_open_settings("atspi");
  EXPECT_NE(log_text().find("setup: the accessibility bus could not be switched on"), std::string::npos)
      << "the simulated desktop has no switch";
  EXPECT_TRUE(desktop->opened().empty());
}

TEST_F(Onboarding, the_real_desktops_refuse_an_option_like_target) {
  EXPECT_FALSE(platform::open_with_desktop("-private-folder"));
  EXPECT_FALSE(platform::open_with_desktop(""));
}

// The starts recorded instead of run.
struct Started {
  std::string mic;
  // The number the switch gave this start. mic_level_thread takes the same number to find out
  // whether a newer switch has replaced it.
  std::uint32_t generation;
};
// At namespace scope because the starter is a plain function with no captures; a test that uses it
// clears it first.
std::vector<Started> started;
// Answering true tells the switch that a thread is running. None is, so the level and the
// generation stay exactly as the switch left them and can be checked without waiting.
bool record_start(std::string mic, std::uint32_t generation) {
  started.push_back({std::move(mic), generation});
  return true;
}
bool refuse_start(std::string, std::uint32_t) { return false; }

TEST_F(Onboarding, each_switch_raises_the_generation_and_on_starts_a_test_on_the_chosen_mic) {
  started.clear();
  onboarding::set_mic_thread_starter(record_start);
  ASSERT_TRUE(config::update_config([](config::Config& s) { s.mic = "USB Mic"; }));
  EXPECT_EQ(onboarding::ob_level().dump(), R"({"level":0.0,"none":false,"blocked":false})");
  audio::mic_level().store(437);
  // The counter is process-wide and earlier tests have raised it, so the checks are relative: the
  // two "on" calls give g + 1 and g + 2, and the "off" gives g + 3.
  const std::uint32_t g = audio::mic_test_generation().load();
  onboarding::ob_mic(true);
  onboarding::ob_mic(true);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].generation, g + 1);
  EXPECT_EQ(started[1].generation, g + 2);
  EXPECT_EQ(started[1].mic, "USB Mic");
  EXPECT_EQ(onboarding::ob_level()["level"], 0.0) << "reset by the switch";
  onboarding::ob_mic(false);
  EXPECT_EQ(started.size(), 2u) << "off starts nothing";
  EXPECT_EQ(audio::mic_test_generation().load(), g + 3);
  EXPECT_FALSE(audio::mic_test_on().load());

  // A starter that answers false stands for a thread that couldn't be started; the switch itself
  // must then report "none", since no thread is there to do it.
  onboarding::set_mic_thread_starter(refuse_start);
  onboarding::ob_mic(true);
  EXPECT_EQ(onboarding::ob_level()["none"], true) << "no thread: no usable microphone";
}

// Runs the thread function on the test's own thread, so its result can be read as soon as it
// returns.
TEST_F(Onboarding, a_replaced_test_thread_publishes_nothing_over_the_newer_one) {
  audio::mic_test_on().store(true);
  // fetch_add returns the old value, hence the + 1. With the counter at 7, `stale` is 8 and the
  // next line moves the counter on to 9, so the thread numbered 8 is already replaced when it
  // starts.
  const std::uint32_t stale = audio::mic_test_generation().fetch_add(1) + 1;
  audio::mic_test_generation().fetch_add(1);
  audio::mic_level().store(250);
  audio::mic_level_thread("no such microphone", stale);  // fails to open, too late
  EXPECT_EQ(audio::mic_level().load(), 250u);
  audio::mic_level_thread("no such microphone", audio::mic_test_generation().load());
  EXPECT_EQ(audio::mic_level().load(), audio::kMicLevelNone) << "the current test does report it";
  EXPECT_EQ(onboarding::ob_level().dump(), R"({"level":0.0,"none":true,"blocked":false})");
}

TEST_F(Onboarding, the_meter_follows_the_microphone_and_tells_a_denied_permission) {
  sim_audio->add_device({.id = "dflt", .name = "Built-in", .format = {16000, 1, platform::SampleType::F32}});
  sim_audio->set_default("dflt");
  onboarding::ob_mic(true);
  // One deadline shared by all the waits below, so a hang costs ten seconds in total and then
  // shows as a failed check.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The samples are delivered once, so the stream has to be open before they are sent.
  while (sim_audio->running_streams("dflt") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // 160 samples at 16000 Hz are 10 ms of a steady 0.0625, which the meter must show as 0.625. That
  // is 5/8, exact in a double, so comparing for equality works.
  sim_audio->deliver_f32("dflt", std::vector<float>(160, 0.0625f));
  while (onboarding::ob_level()["level"] != 0.625 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(onboarding::ob_level()["level"], 0.625);
  // A second "on" replaces the test: the first thread lets its microphone go.
  onboarding::ob_mic(true);
  // Without this pause the loop could see the first test's single stream, before the second has
  // opened its own, and stop too early.
  std::this_thread::sleep_for(100ms);
  while (sim_audio->running_streams("dflt") != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sim_audio->running_streams("dflt"), 1u) << "only the newer test keeps the microphone open";
  onboarding::ob_mic(false);
  while (sim_audio->running_streams("dflt") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sim_audio->running_streams("dflt"), 0u) << "off releases the microphone";

  struct Case {
    std::optional<std::int64_t> status;
    bool blocked;
  } cases[] = {{static_cast<std::int64_t>(platform::MicAuthorization::Denied), true},
               {static_cast<std::int64_t>(platform::MicAuthorization::Authorized), false},
               {std::nullopt, false}};
  for (const auto& c : cases) {
    // The permission is asked for at each reading: the change shows at once, with no microphone
    // test running.
    desktop->set_microphone_authorization(c.status);
    EXPECT_EQ(onboarding::ob_level()["blocked"], c.blocked);
  }
}

}  // namespace

// On a private PulseAudio server that tests/extra/audio_capture.sh starts: speech
// played into the virtual microphone moves the meter; with no server to open a
// microphone on, the meter reads "none". Skipped without that script.
class OnboardingPulse : public scratch::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    speech_ = std::getenv("ORVEL_PULSE_SPEECH");
    sink_ = std::getenv("ORVEL_PULSE_SINK");
    none_ = std::getenv("ORVEL_PULSE_NONE") != nullptr;
    if (!none_ && (!speech_ || !sink_))
      GTEST_SKIP() << "no test sound server (tests/extra/audio_capture.sh starts one)";
    platform::set_audio_backend(platform::make_pulse_audio());
  }
  void TearDown() override {
    onboarding::ob_mic(false);
    platform::set_audio_backend(nullptr);
    ScratchTest::TearDown();
  }
  const char* speech_ = nullptr;
  const char* sink_ = nullptr;
  bool none_ = false;
};

TEST_F(OnboardingPulse, speech_into_the_virtual_microphone_lifts_the_meter) {
  if (none_) GTEST_SKIP() << "this run has no sound server";
  onboarding::ob_mic(true);
  std::atomic<bool> playing{true};
  // run_program blocks until the player ends, so it gets its own thread while this one reads the
  // meter. The 60 s limit also bounds the loop below, and a player that fails to start ends it
  // early, leaving the peak too low.
  std::thread player([&] {
    (void)base::run_program({"paplay", "--device", sink_, speech_}, {.timeout = 60s});
    playing = false;
  });
  double highest = 0;
  while (playing) {
    Json level = onboarding::ob_level();
    // EXPECT rather than ASSERT: an early return would destroy the player thread unjoined, which
    // ends the program.
    EXPECT_EQ(level["none"], false);
    // Speech has pauses in which the level falls, so the peak is kept instead of the last reading.
    highest = std::max(highest, level["level"].get<double>());
    std::this_thread::sleep_for(20ms);
  }
  player.join();
  onboarding::ob_mic(false);
  EXPECT_GT(highest, 0.12);
}

TEST_F(OnboardingPulse, no_microphone_to_open_reads_none) {
  if (!none_) GTEST_SKIP() << "this run has a sound server";
  onboarding::ob_mic(true);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The microphone is opened on the meter's thread, so the failure shows some time after the
  // switch and has to be polled for.
  while (onboarding::ob_level()["none"] != true && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(onboarding::ob_level().dump(), R"({"level":0.0,"none":true,"blocked":false})");
}
