// One whole dictation on headless sway: wtype holds the hot key over a GTK
// entry, the speech plays into a simulated microphone, the fake relay answers,
// and the text arrives in the entry through data-control and the virtual
// keyboard, with the person's clipboard put back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/road.h"
#include "platform/wayland/data_control.h"
#include "platform/wayland/sway.h"
#include "platform/wayland/virtual_keyboard.h"
#include "support/wayland_session.h"

namespace {

using namespace std::chrono_literals;
using namespace wayland_test;
using namespace platform::wayland;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SwayDictation, HoldSpeakReleasePastesIntoTheEntryAndRestoresTheClipboard) {
  REQUIRE_SWAY();
  for (const char* tool : {"wl-copy", "wl-paste", "espeak-ng"}) {
    if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (!std::filesystem::exists(tool_path("linux_entry"))) GTEST_SKIP() << "linux_entry was not built";
  auto dir = std::filesystem::temp_directory_path() / ("orvel-sway-road-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
  ::setenv("VESK_CRED_MEMORY", "1", 1);
  ::setenv("VESK_FORCE_KEYS", "1", 1);
  auto log = [&] { return file_text(dir / "vesk.log"); };

  support::FakeRelay relay;
  support::ScopedRelayEnv relay_env(relay);
  relay.set_llm_handler("tidy", [](const support::HttpExchange&, const base::Json&) {
    return support::HttpAnswer::json({{"text", "Hello, world."}});
  });
  relay.set_transcript("hello world");
  config::Config cfg = config::default_config();
  cfg.relay_url = relay.base_url();
  cfg.hold_to_talk = "alt+space";  // the chord held below (sway binds it for the tap)
  ASSERT_TRUE(config::save_config(cfg));
  config::store_vesk_key("road-key");

  // The Wayland services behind what the dictation uses; mute and cues stay simulated.
  platform::install_sim_desktop();
  auto clip = DataControlClipboard::start();
  ASSERT_TRUE(clip) << clip.error();
  auto keyboard = VirtualKeyboard::start();
  ASSERT_TRUE(keyboard) << keyboard.error();
  auto sway = std::make_shared<SwayDesktop>(sway_session().swaysock);
  platform::set_pasteboard(*clip);
  platform::set_key_poster(*keyboard);
  platform::set_workspace(sway);
  platform::set_screens(sway);
  auto taps = std::make_shared<SwayTapService>(sway_session().swaysock, (dir / "bindings").string());
  platform::set_event_tap_service(taps);

  auto mic = std::make_shared<platform::SimAudio>();
  mic->add_device({.id = road::kMic, .name = "Road Mic"});
  mic->set_default(road::kMic);
  platform::set_audio_backend(mic);
  auto wav = road::speech_wav(dir, "hello world");
  ASSERT_TRUE(wav) << wav.error();
  ASSERT_TRUE(mic->load_wav(road::kMic, std::as_bytes(std::span(*wav))));

  ASSERT_EQ(run({"wl-copy", "old clipboard"}).status, 0);
  auto out = dir / "entry";
  Child editor({tool_path("linux_entry"), "--title", "Notes", "--out", out.string(), "--text", "Dear team: "},
               {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_TRUE(eventually([&] {
    auto app = sway->frontmost_application();
    return app && app->pid == editor.pid();
  }, 15s));
  // The entry takes the focus with its text selected; the caret goes to its end.
  // (A new wtype keyboard would lose its first key, so the kept one presses it.)
  platform::KeyEvent end;
  end.key_code = platform::Key::End;
  (*keyboard)->post(end);
  end.type = platform::KeyEventType::KeyUp;
  (*keyboard)->post(end);

  hotkeys::keys_on().store(true);
  bar::bar_set_phase(bar::BarPhase::idle());
  {
    auto [tx, rx] = base::channel<runtime::HotkeyAction>();
    std::jthread controller([rx = std::move(rx)]() mutable { orvel::dictation_loop(std::move(rx)); });
    {
      auto threads = hotkeys::start_hooks(tx, cfg);
      ASSERT_TRUE(eventually([&] { return log().find("hooks installed: event tap on") != std::string::npos; }, 15s));
      std::this_thread::sleep_for(200ms);
      // Hold alt+space while the speech plays, then let go.
      std::thread hold([] { (void)run({"wtype", "-M", "alt", "-P", "space", "-s", "4000", "-p", "space", "-m", "alt"}); });
      bool listening =
          eventually([] { return bar::bar_state_lock()->phase.kind == bar::PhaseKind::Listening; }, 20s);
      bool spoken = mic->wait_scripts_done(road::kMic, 20s);
      hold.join();
      ASSERT_TRUE(listening);
      ASSERT_TRUE(spoken);
      EXPECT_TRUE(eventually([&] { return file_text(out) == "Dear team: Hello, world."; }, 30s)) << file_text(out);
      EXPECT_TRUE(eventually([] { return run({"wl-paste", "--no-newline"}).out == "old clipboard"; }, 5s));
      EXPECT_TRUE(eventually([&] { return log().find("pasted 13 chars") != std::string::npos; }, 10s)) << log();
    }
    hotkeys::clear_hook_state();
    tx = {};
  }
  EXPECT_TRUE(base::wait_background_idle(20s));
  platform::set_audio_backend(nullptr);
  platform::set_event_tap_service(nullptr);
  platform::install_sim_desktop();
  ::unsetenv("VESK_FORCE_KEYS");
  std::filesystem::remove_all(dir);
}

}  // namespace
