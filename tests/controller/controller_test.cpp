#include "main/controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "bar_state/bar_state.h"
#include "base/background.h"
#include "base/file.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "platform/audio.h"
#include "platform/sim/audio_sim.h"
#include "platform/sim/sim_desktop.h"
#include "runtime/jobs.h"

using namespace std::chrono_literals;
using runtime::HotkeyAction;

namespace {

TEST(Loudness, ShortOrQuietRecordingsAreDroppedAtTheBoundaries) {
  // Either limit drops a recording by itself: 4799 samples are too few however loud, and 4800
  // samples, 0.3 s at 16000 a second, are still dropped at value 65. The negative value checks
  // that the sign plays no part.
  struct Row {
    const char* name;
    std::size_t n;
    std::int16_t value;
    bool dropped;
  };
  // A constant signal's rms is |value| / 32768: 66 gives 0.00201, 65 gives 0.00198.
  const Row rows[] = {
      {"empty", 0, 0, true},
      {"4799 loud samples", 4799, 20000, true},
      {"4800 samples just loud enough", 4800, 66, false},
      {"4800 samples just too quiet", 4800, 65, true},
      {"one second of speech", 16000, -3000, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Parentheses, not braces: this makes r.n copies of r.value, where braces would list two
    // elements.
    auto loud = orvel::measure_recording(std::vector<std::int16_t>(r.n, r.value));
    EXPECT_EQ(loud.too_short_or_silent, r.dropped);
    // Summed in 32-bit floats, so long recordings drift a little.
    EXPECT_NEAR(loud.rms, r.n ? std::abs(r.value) / 32768.0 : 0.0, 1e-4 * std::abs(r.value) / 32768.0);
    EXPECT_NEAR(loud.seconds, r.n / 16000.0, 1e-6);
  }
}

TEST(FailureText, FollowsTheActionAndTheError) {
  struct Row {
    runtime::HotkeyAction action;
    const char* error;
    const char* shown;
  };
  const Row rows[] = {
      {runtime::HotkeyAction::Start, "no input device", "No mic found"},
      {runtime::HotkeyAction::Stop, "Not pasted: you switched windows. See History.",
       "Not pasted: you switched windows. See History."},
      {runtime::HotkeyAction::Stop, "speech service: relay answered 500", "Couldn't reach the speech service"},
      {runtime::HotkeyAction::Stop, "paste: no pasteboard", "Could not paste"},
      {runtime::HotkeyAction::Stop, "worker panicked", "Could not paste"},
      // Signed out: the sign-in text, at the press and for a Stop that met no credential.
      {runtime::HotkeyAction::Start, "not signed in", "Sign in to dictate."},
      {runtime::HotkeyAction::Stop, "speech service: not signed in", "Sign in to dictate."},
      {runtime::HotkeyAction::Stop, "speech service: relay said you are not signed in yet",
       "Couldn't reach the speech service"},
      {runtime::HotkeyAction::Polish, "Select some text first", "Select some text first"},
      {runtime::HotkeyAction::Polish, "worker panicked", "worker panicked"},
      {runtime::HotkeyAction::Cancel, "x", "Could not paste"},
      {runtime::HotkeyAction::PasteLast, "x", "Could not paste"},
      {runtime::HotkeyAction::CopyLast, "x", "Could not paste"},
      // A desktop without a clipboard says so for each action that needs one.
      {runtime::HotkeyAction::Stop, "no pasteboard", "Orvel can't reach the clipboard here."},
      {runtime::HotkeyAction::PasteLast, "no pasteboard", "Orvel can't reach the clipboard here."},
      {runtime::HotkeyAction::CopyLast, "no pasteboard", "Orvel can't reach the clipboard here."},
  };
  for (const auto& r : rows) EXPECT_EQ(orvel::failure_bar_text(r.action, r.error), r.shown) << r.error;
}

// The controller on the simulated desktop and microphone, with an own key for a
// relay that is not there (a signed-out start records nothing).
struct Controller : ::testing::Test {
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("orvel-ctl-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
    ::setenv("VESK_CRED_MEMORY", "1", 1);
    ::setenv("VESK_RELAY_URL", "https://127.0.0.1:9", 1);
    auto cfg = config::default_config();
    cfg.cleanup = "none";
    cfg.account_token = "vk-ctl";
    ASSERT_TRUE(config::save_config(cfg));
    desktop = platform::install_sim_desktop();
    pid = desktop->add_app("textedit", "Notes");
    desktop->set_frontmost(pid);
    mic = std::make_shared<platform::SimAudio>();
    mic->add_device({.id = "mic", .name = "Test Mic"});
    mic->set_default("mic");
    platform::set_audio_backend(mic);
    bar::bar_set_phase(bar::BarPhase::idle());
    auto [tx, rx] = base::channel<runtime::HotkeyAction>();
    sender = std::move(tx);
    controller = std::jthread([rx = std::move(rx)]() mutable { orvel::dictation_loop(std::move(rx)); });
  }
  void TearDown() override {
    sender = {};
    controller = {};
    EXPECT_TRUE(base::wait_background_idle(20s));
    platform::set_audio_backend(nullptr);
    std::filesystem::remove_all(dir);
  }
  // Runs the actions and waits until the controller has finished them.
  void run(std::initializer_list<runtime::HotkeyAction> actions) {
    for (auto a : actions) sender.send(a);
    sender = {};
    controller = {};
    drain_jobs();
  }
  static void drain_jobs() {
    auto [tx, rx] = base::channel<int>();
    runtime::submit_job([tx = tx] { tx.send(1); });
    rx.recv_for(5s);
  }
  std::string log_text() { return base::read_file(dir / "vesk.log").value_or(""); }

  std::filesystem::path dir;
  std::shared_ptr<platform::SimDesktop> desktop;
  std::shared_ptr<platform::SimAudio> mic;
  std::int64_t pid = 0;
  runtime::HotkeySender sender;
  std::jthread controller;
};

TEST_F(Controller, ItsOwnerStopsAndJoinsTheThreadMidDictationWhileSendersRemain) {
  auto [tx, rx] = base::channel<HotkeyAction>();
  {
    // A second loop on a channel of its own; the fixture's loop stays idle beside it.
    orvel::DictationThread dictation(std::move(rx));
    ASSERT_TRUE(tx.send(HotkeyAction::Start));
    // Polls for about 10 s at most; the ASSERT after it reports a stream that never opened.
    for (int i = 0; i < 10000 && mic->running_streams("mic") == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(mic->running_streams("mic"), 1u);
    // tx is still open here, so stop() cannot rely on a closed channel to end the loop, as the
    // fixture does.
    dictation.stop();
    // The recording of the dictation it was in is closed with it.
    EXPECT_EQ(mic->running_streams("mic"), 0u);
  }
  // The loop is gone although this sender lives: nothing takes actions any more.
  EXPECT_FALSE(tx.send(HotkeyAction::Stop));
}

TEST_F(Controller, StopWithoutStartLogsAnEmptyRecordingAndEndsIdle) {
  run({runtime::HotkeyAction::Stop});
  EXPECT_NE(log_text().find("stop: 0.0s rms 0.0000 -> too short or silent, nothing pasted"), std::string::npos);
  EXPECT_EQ(bar::bar_state_lock()->phase, bar::BarPhase::idle());
  EXPECT_EQ(desktop->played_sounds().size(), 1u);  // the stop cue
}

TEST_F(Controller, AStartWithoutMicrophoneLeavesTheOutputAsItWas) {
  mic->set_open_error("mic", "device busy");
  hotkeys::fill_hook_state(runtime::HotkeySender(sender), hotkeys::chords_from_texts({.hold_to_talk = "mouse4"}));
  // The hot key sends Start; the failure must end the hot-key dictation too.
  hotkeys::match_hotkey("mouse4", true);
  for (int i = 0; i < 10000 && bar::bar_state_lock()->phase.kind != bar::PhaseKind::Error; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(hotkeys::dictation_active());
  // The hook state was given a copy of the sender. It must be let go before run({}), which joins
  // the thread and needs the channel closed.
  hotkeys::clear_hook_state();
  run({});
  EXPECT_EQ(bar::bar_state_lock()->phase, bar::BarPhase::error("No mic found"));
  EXPECT_FALSE(desktop->output_muted());
  // The output was muted before the microphone failed to open, and the failure undid it.
  EXPECT_EQ(desktop->volume_log(), (std::vector<std::string>{"mute", "unmute"}));
  EXPECT_NE(log_text().find("Start failed: "), std::string::npos);
}

TEST_F(Controller, ASignedOutPressRecordsNothingAndTheBarAsksForASignInAtOnce) {
  config::clear_vesk_key();
  auto cfg = config::load_config();
  cfg.account_token.clear();
  cfg.mute_while_talking = true;
  ASSERT_TRUE(config::save_config(cfg));
  hotkeys::fill_hook_state(runtime::HotkeySender(sender), hotkeys::chords_from_texts({.hold_to_talk = "mouse4"}));
  hotkeys::match_hotkey("mouse4", true);
  for (int i = 0; i < 10000 && bar::bar_state_lock()->phase.kind != bar::PhaseKind::Error; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(bar::bar_state_lock()->phase, bar::BarPhase::error("Sign in to dictate.")) << "while the key is held";
  EXPECT_EQ(mic->running_streams("mic"), 0u);
  EXPECT_FALSE(hotkeys::dictation_active());
  hotkeys::match_hotkey("mouse4", false);
  hotkeys::clear_hook_state();
  run({});
  EXPECT_EQ(desktop->volume_log(), std::vector<std::string>{}) << "nothing muted";
  EXPECT_NE(log_text().find("Start failed: not signed in"), std::string::npos);
  EXPECT_EQ(log_text().find("stop: "), std::string::npos) << "no recording to stop";
}

TEST_F(Controller, ASecondStartReleasesTheFirstMuteSoStopUnmutes) {
  run({runtime::HotkeyAction::Start, runtime::HotkeyAction::Start, runtime::HotkeyAction::Stop});
  EXPECT_FALSE(desktop->output_muted());
  // The first Start mutes; the second unmutes for it and mutes again; Stop gives the last unmute.
  EXPECT_EQ(desktop->volume_log(), (std::vector<std::string>{"mute", "unmute", "mute", "unmute"}));
  EXPECT_EQ(bar::bar_state_lock()->phase, bar::BarPhase::idle());
}

TEST_F(Controller, CancelDropsTheDictationWithoutCueOrRow) {
  run({runtime::HotkeyAction::Start, runtime::HotkeyAction::Cancel});
  EXPECT_EQ(bar::bar_state_lock()->phase, bar::BarPhase::idle());
  EXPECT_EQ(desktop->played_sounds().size(), 1u);  // the start cue only
  EXPECT_FALSE(desktop->output_muted());
  EXPECT_NE(log_text().find("cancel"), std::string::npos);
  // The cancelled recording was not kept on disk either.
  EXPECT_FALSE(std::filesystem::exists(dir / "audio"));
}

TEST_F(Controller, PasteLastWithNothingToPasteDoesNothing) {
  desktop->set_pasteboard_items({});
  run({runtime::HotkeyAction::PasteLast, runtime::HotkeyAction::CopyLast});
  EXPECT_TRUE(desktop->posted_events().empty());
  EXPECT_TRUE(desktop->pasteboard_items().empty());
  EXPECT_EQ(log_text().find("failed"), std::string::npos);
}

TEST_F(Controller, PolishBeforeTheWindowsExistIsNotReady) {
  run({runtime::HotkeyAction::Polish});
  EXPECT_EQ(bar::bar_state_lock()->phase, bar::BarPhase::error("Polish is not ready"));
}

}  // namespace
