// One whole dictation on the X11 desktop: xdotool holds the hot key over a GTK
// entry, the speech plays into a simulated microphone, the fake relay answers,
// and the text arrives in the entry through the real clipboard and Ctrl+V,
// with the person's clipboard put back.

#include <gtest/gtest.h>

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

namespace {

using namespace std::chrono_literals;
using namespace linux_test;
using namespace platform::linux_desktop;

TEST(LinuxDictation, HoldSpeakReleasePastesIntoTheEntryAndRestoresTheClipboard) {
  REQUIRE_X_SESSION();
  for (const char* tool : {"xdotool", "xclip", "espeak-ng"}) {
    if (!have_program(tool)) GTEST_SKIP() << tool << " missing";
  }
  ASSERT_TRUE(start_accessibility_bus());
  auto dir = std::filesystem::temp_directory_path() / ("orvel-linux-road-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
  ::setenv("VESK_CRED_MEMORY", "1", 1);
  ::unsetenv("VESK_PLATFORM");

  support::FakeRelay relay;
  support::ScopedRelayEnv relay_env(relay);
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
  auto desktop = X11Desktop::open();
  ASSERT_TRUE(desktop) << desktop.error();
  auto clipboard = X11Clipboard::start();
  ASSERT_TRUE(clipboard) << clipboard.error();
  platform::set_pasteboard(*clipboard);
  platform::set_workspace(*desktop);
  platform::set_screens(*desktop);
  platform::set_permissions(*desktop);
  platform::set_key_poster(*desktop);
  platform::set_accessibility(std::make_shared<AtspiAccessibility>(*desktop));
  platform::set_event_tap_service(std::make_shared<X11EventTapService>());

  auto mic = std::make_shared<platform::SimAudio>();
  mic->add_device({.id = road::kMic, .name = "Road Mic"});
  mic->set_default(road::kMic);
  platform::set_audio_backend(mic);
  auto wav = road::speech_wav(dir, "hello world");
  ASSERT_TRUE(wav) << wav.error();
  ASSERT_TRUE(mic->load_wav(road::kMic, std::as_bytes(std::span(*wav))));

  ASSERT_TRUE((*clipboard)->set_string(platform::kPlainTextType, "old clipboard"));
  auto editor = start_entry_window("Notes", {"--text", "Dear team: "});
  ASSERT_TRUE(eventually([&] { return (*desktop)->frontmost_application().value_or(platform::RunningApp{}).pid ==
                                      editor.child.pid(); },
                         15s));
  ASSERT_EQ(run({"xdotool", "key", "End"}).status, 0);

  hotkeys::keys_on().store(true);
  bar::bar_set_phase(bar::BarPhase::idle());
  auto [tx, rx] = base::channel<runtime::HotkeyAction>();
  hotkeys::fill_hook_state(tx, hotkeys::chords_from_config(cfg));
  std::jthread controller([rx = std::move(rx)]() mutable { orvel::dictation_loop(std::move(rx)); });
  std::jthread tap([](std::stop_token stop) { hotkeys::event_tap_thread(stop, base::system_clock()); });
  auto log = [&] { return base::read_file(dir / "vesk.log").value_or(""); };
  ASSERT_TRUE(eventually([&] { return log().find("hooks installed: event tap on") != std::string::npos; }, 15s));
  // The tap is enabled right after that line.
  std::this_thread::sleep_for(200ms);

  road::PhaseLog phases;
  ASSERT_EQ(run({"xdotool", "keydown", "--delay", "50", "alt", "space"}).status, 0);
  ASSERT_TRUE(eventually([] { return bar::bar_state_lock()->phase.kind == bar::PhaseKind::Listening; }, 20s));
  ASSERT_TRUE(mic->wait_scripts_done(road::kMic, 20s));
  ASSERT_EQ(run({"xdotool", "keyup", "--delay", "50", "space", "alt"}).status, 0);
  EXPECT_TRUE(eventually([&] { return editor.text() == "Dear team: Hello, world."; }, 30s)) << editor.text();
  EXPECT_TRUE(eventually([] { return run({"xclip", "-o", "-selection", "clipboard"}).out == "old clipboard"; }, 5s));
  // The controller logs the paste after it returns, which can be after the text shows.
  EXPECT_TRUE(eventually([&] { return log().find("pasted 13 chars") != std::string::npos; }, 10s)) << log();

  tap = {};
  hotkeys::clear_hook_state();
  tx = {};
  controller = {};
  EXPECT_TRUE(base::wait_background_idle(20s));
  platform::set_audio_backend(nullptr);
  platform::set_pasteboard(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
