/*
 * Builds a whole dictation inside the test process and drives it from outside with xdotool key
 * presses. start() points the environment at a scratch folder and the fake relay, fills the
 * platform slots, opens the entry window and starts two threads, the controller and the tap,
 * joined by one hotkey channel. dictate() needs a start() that reached its end, because it waits
 * on the bar's phase and on the microphone's script. Progress shows in the bar state and the log
 * file, which are polled instead of slept for.
 */
#pragma once
// A dictation on the X11 desktop: a GTK entry in front, the real clipboard,
// XTest paste, the XInput2 tap and AT-SPI, a simulated microphone playing
// espeak-ng speech, the fake relay, the controller and the tap threads.
// start() sets it all up; the destructor stops what it started.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/background.h"
#include "base/file.h"
#include "config/config.h"
#include "e2e/road.h"
#include "gtk_window.h"
#include "hotkeys/hotkeys.h"
#include "main/controller.h"
#include "platform/linux/atspi.h"
#include "platform/linux/clipboard.h"
#include "platform/linux/desktop.h"
#include "platform/linux/event_tap.h"
#include "platform/sim/audio_sim.h"
#include "support/fake_relay.h"
#include "x_session.h"

namespace linux_test {

using namespace std::chrono_literals;

// The platform slots, the hook state and the environment belong to the process, so two of these
// must not be alive at once.
class XRoad {
 public:
  // Call with ASSERT_NO_FATAL_FAILURE.
  void start(const std::string& entry_text) {
    using namespace platform::linux_desktop;
    ASSERT_TRUE(start_accessibility_bus());
    dir_ = std::filesystem::temp_directory_path() / ("orvel-linux-road-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("VESK_DATA_DIR", dir_.c_str(), 1);
    ::setenv("VESK_CRED_MEMORY", "1", 1);
    ::unsetenv("VESK_PLATFORM");

    relay_env_.emplace(relay);
    // The tidy answer differs from the transcript ("Hello, world." against "hello world"), so the
    // text in the entry tells whether the clean-up ran. A test may replace both answers after
    // start().
    relay.set_llm_handler("tidy", [](const support::HttpExchange&, const base::Json&) {
      return support::HttpAnswer::json({{"text", "Hello, world."}});
    });
    relay.set_transcript("hello world");
    config::Config cfg = config::default_config();
    cfg.relay_url = relay.base_url();
    ASSERT_TRUE(config::save_config(cfg));
    config::store_vesk_key("road-key");

    // The X11 desktop behind every service the dictation uses; the output's mute
    // and the cue sounds stay simulated (no sound server here).
    platform::install_sim_desktop();
    auto opened = X11Desktop::open();
    ASSERT_TRUE(opened) << opened.error();
    desktop = *opened;
    auto clip = X11Clipboard::start();
    ASSERT_TRUE(clip) << clip.error();
    clipboard = *clip;
    platform::set_pasteboard(clipboard);
    platform::set_workspace(desktop);
    platform::set_screens(desktop);
    platform::set_permissions(desktop);
    platform::set_key_poster(desktop);
    platform::set_accessibility(std::make_shared<AtspiAccessibility>(desktop));
    platform::set_event_tap_service(std::make_shared<X11EventTapService>());

    mic = std::make_shared<platform::SimAudio>();
    mic->add_device({.id = road::kMic, .name = "Road Mic"});
    mic->set_default(road::kMic);
    platform::set_audio_backend(mic);
    auto wav = road::speech_wav(dir_, "hello world");
    ASSERT_TRUE(wav) << wav.error();
    ASSERT_TRUE(mic->load_wav(road::kMic, std::as_bytes(std::span(*wav))));

    ASSERT_TRUE(clipboard->set_string(platform::kPlainTextType, "old clipboard"));
    editor = start_entry_window("Notes", {"--text", entry_text});
    // Both must hold before keys are sent: the active window and the X input focus can change at
    // different moments, and xdotool types into whatever has the focus.
    ASSERT_TRUE(eventually(
        [&] {
          return desktop->frontmost_application().value_or(platform::RunningApp{}).pid == editor.child.pid() &&
                 input_focus_in(editor.child.pid());
        },
        15s));
    // Drops any selection made on focus and puts the caret last, so that a paste lands behind the
    // entry's text and does not replace it.
    ASSERT_EQ(run({"xdotool", "key", "End"}).status, 0);

    hotkeys::keys_on().store(true);
    bar::bar_set_phase(bar::BarPhase::idle());
    auto [tx, rx] = base::channel<runtime::HotkeyAction>();
    // Copied before tx is moved into the hook state. The destructor has to drop this copy too, or
    // the channel would stay open.
    sender_ = tx;
    hotkeys::fill_hook_state(std::move(tx), hotkeys::chords_from_config(cfg));
    controller_ = std::jthread([rx = std::move(rx)]() mutable { orvel::dictation_loop(std::move(rx)); });
    tap_ = std::jthread([](std::stop_token stop) { hotkeys::event_tap_thread(stop, base::system_clock()); });
    ASSERT_TRUE(eventually([&] { return log().find("hooks installed: event tap on") != std::string::npos; }, 15s));
    // Enabled, and the hold chord is the tap's.
    ASSERT_TRUE(eventually(
        [] { return grab_refused(platform::Key::Space, platform::KeyFlags::Control | platform::KeyFlags::Alternate); },
        15s));
  }

  // Holds the default chord ctrl+alt+space while the speech plays, then lets go.
  void dictate() {
    ASSERT_EQ(run({"xdotool", "keydown", "--delay", "50", "ctrl", "alt", "space"}).status, 0);
    ASSERT_TRUE(eventually([] { return bar::bar_state_lock()->phase.kind == bar::PhaseKind::Listening; }, 20s))
        << log();
    // The chord is held until the recording has played out; letting go earlier would cut the
    // speech short.
    ASSERT_TRUE(mic->wait_scripts_done(road::kMic, 20s));
    ASSERT_EQ(run({"xdotool", "keyup", "--delay", "50", "space", "alt", "ctrl"}).status, 0);
  }

  // A log that does not exist yet reads as empty, so polling may begin before the first line is
  // written.
  std::string log() const { return base::read_file(dir_ / "vesk.log").value_or(""); }

  // Assigning an empty jthread asks the old one to stop and joins it. The controller's lambda
  // takes no stop token, so both senders, the hook state's and sender_, go before its join.
  // Background work is waited for while the audio and clipboard slots are still filled.
  ~XRoad() {
    tap_ = {};
    hotkeys::clear_hook_state();
    sender_ = {};
    controller_ = {};
    EXPECT_TRUE(base::wait_background_idle(20s));
    platform::set_audio_backend(nullptr);
    platform::set_pasteboard(nullptr);
    relay_env_.reset();
    // The path is empty when start() failed before choosing a folder.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  support::FakeRelay relay;
  std::shared_ptr<platform::linux_desktop::X11Desktop> desktop;
  std::shared_ptr<platform::linux_desktop::X11Clipboard> clipboard;
  std::shared_ptr<platform::SimAudio> mic;
  EntryWindow editor;

 private:
  std::filesystem::path dir_;
  std::optional<support::ScopedRelayEnv> relay_env_;
  runtime::HotkeySender sender_;
  std::jthread controller_;
  std::jthread tap_;
};

}  // namespace linux_test
