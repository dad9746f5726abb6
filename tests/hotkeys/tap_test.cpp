#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "bar_state/bar_state.h"
#include "base/channel.h"
#include "base/file.h"
#include "clipboard/clipboard.h"
#include "hotkeys/hotkeys.h"
#include "hotkeys/shortcut.h"
#include "platform/sim/event_tap_sim.h"
#include "platform/sim/sim_desktop.h"
#include "platform/words.h"
#include "runtime/jobs.h"
#include "runtime/shortcut_status.h"

using namespace std::chrono_literals;
using platform::Key;
using platform::KeyFlags;
using platform::TapEvent;
using platform::TapVerdict;
using runtime::HotkeyAction;
namespace sim = platform::sim;

namespace {

constexpr auto Pass = TapVerdict::Pass;
constexpr auto Swallow = TapVerdict::Swallow;

// The name must be one the key table knows, since the lookup is dereferenced unchecked. The user
// data carries the program's own marker; the default of 0 stands for a person's key press.
TapEvent key(const char* name, bool down, std::int64_t user_data = 0) {
  return sim::key_event(*hotkeys::key_code_for_name(name), down, user_data);
}
// A modifier change; flags are the masks held afterwards.
TapEvent mod(Key key, KeyFlags flags) { return sim::flags_event(key, flags); }
// Keypad Clear: a key that hot keys do not name.
constexpr auto kUnnamedKey = static_cast<Key>(71);

// The typing notices the tap sends go to this channel for the whole program.
base::Receiver<runtime::LearnEvent>& learn_rx() {
  // Runs once, at the first call, and gives the sender away for good. Later tests get the same
  // receiver, with whatever earlier ones left in it.
  static auto rx = [] {
    auto [tx, r] = base::channel<runtime::LearnEvent>();
    runtime::learn_sender().set(std::move(tx));
    // The explicit move is needed because r is a structured binding, which a return statement does
    // not move from by itself.
    return std::move(r);
  }();
  return rx;
}

struct Tap : ::testing::Test {
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("tap-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    setenv("VESK_DATA_DIR", dir.c_str(), 1);
    desktop = platform::install_sim_desktop();
    sim::reset_event_taps();
    hotkeys::keys_on().store(true);
    auto [tx, rx] = base::channel<HotkeyAction>();
    actions = std::move(rx);
    hotkeys::fill_hook_state(std::move(tx), hotkeys::chords_from_texts({.hold_to_talk = "alt+space",
                                                                        .hold_to_talk_mouse = "mouse5",
                                                                        .hands_free = "ctrl+windows+space",
                                                                        .paste_last = "shift+alt+z",
                                                                        .copy_last = "shift+alt+x",
                                                                        .polish = "ctrl+alt+p"}));
    while (learn_rx().try_recv()) {
    }
    runtime::learn_watch().store(true);  // as while auto-learn watches a paste
  }
  void start_tap() {
    thread = std::jthread([this](std::stop_token stop) { hotkeys::event_tap_thread(stop, clock); });
    for (int i = 0; i < 10000 && !sim::tap_enabled(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(sim::tap_enabled());
  }
  void TearDown() override {
    thread = {};
    hotkeys::shortcut_capture(false);
    hotkeys::clear_hook_state();
    hotkeys::keys_on().store(true);
    runtime::learn_watch().store(false);
    std::filesystem::remove_all(dir);
  }
  std::vector<HotkeyAction> sent() {
    std::vector<HotkeyAction> got;
    while (auto a = actions.try_recv()) got.push_back(*a);
    return got;
  }
  int typing_notices() {
    int n = 0;
    while (learn_rx().try_recv()) ++n;
    return n;
  }
  std::string log_text() { return base::read_file(dir / "vesk.log").value_or(""); }

  struct Row {
    TapEvent event;
    TapVerdict want;
  };
  void run(const std::vector<Row>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE("event " + std::to_string(i));
      // The verdict comes back from the call itself, which lets the tests read the action channel
      // straight afterwards without waiting.
      EXPECT_EQ(sim::deliver_event(rows[i].event), rows[i].want);
    }
  }

  std::filesystem::path dir;
  std::shared_ptr<platform::SimDesktop> desktop;
  base::Receiver<HotkeyAction> actions;
  base::SystemClock clock;
  // Declared last and therefore destroyed first, while the clock that the thread refers to still
  // exists.
  std::jthread thread;
};

TEST_F(Tap, HoldChordFromRawEventsSwallowsTheKeyAndPassesTheModifier) {
  start_tap();
  run({{mod(Key::Option, KeyFlags::Alternate), Pass},
       {key("space", true), Swallow},
       {key("space", true), Swallow},  // the system's key repeat
       {key("space", false), Swallow},
       {mod(Key::Option, KeyFlags::NoFlags), Pass}});
  EXPECT_EQ(sent(), (std::vector{HotkeyAction::Start, HotkeyAction::Stop}));
}

// Left and right Option both reach the matcher as alt. Letting go of the modifier first already
// stops the dictation, but space stays swallowed on its way up because its press was.
TEST_F(Tap, RightModifierSharesTheNameAndItsReleaseStopsButPasses) {
  start_tap();
  run({{mod(Key::RightOption, KeyFlags::Alternate), Pass},
       {key("space", true), Swallow},
       {mod(Key::RightOption, KeyFlags::NoFlags), Pass},
       {key("space", false), Swallow}});
  EXPECT_EQ(sent(), (std::vector{HotkeyAction::Start, HotkeyAction::Stop}));
}

// Button 4 is mouse5 in the settings. Button 2 has no name and never gets as far as the matcher.
TEST_F(Tap, SideButtonIsSwallowedBothWaysAndOtherButtonsPass) {
  start_tap();
  run({{sim::other_mouse_event(4, true), Swallow},
       {sim::other_mouse_event(4, false), Swallow},
       {sim::other_mouse_event(2, true), Pass},
       {sim::other_mouse_event(2, false), Pass}});
  EXPECT_EQ(sent(), (std::vector{HotkeyAction::Start, HotkeyAction::Stop}));
}

TEST_F(Tap, UnnamedKeysAndCapsLockPassWithoutReachingTheMatcher) {
  start_tap();
  run({{sim::key_event(kUnnamedKey, true), Pass},
       {mod(Key::CapsLock, KeyFlags::CapsLock), Pass},
       {sim::key_event(kUnnamedKey, false), Pass}});
  EXPECT_TRUE(sent().empty());
}

TEST_F(Tap, OwnPostedEventsPassAndAreNobodysTyping) {
  start_tap();
  // Command-V as paste posts it: through the desktop, carrying the marker.
  auto m = clipboard::own_event_marker;
  desktop->post({platform::KeyEventType::FlagsChanged, Key::Command, KeyFlags::Command, 0, m});
  desktop->post({platform::KeyEventType::KeyDown, Key::V, KeyFlags::Command, 0, m});
  desktop->post({platform::KeyEventType::KeyUp, Key::V, KeyFlags::Command, 0, m});
  desktop->post({platform::KeyEventType::FlagsChanged, Key::Command, KeyFlags::NoFlags, 0, m});
  EXPECT_EQ(typing_notices(), 0);
  // The same key posted without the marker reaches the tap as typing.
  desktop->post({platform::KeyEventType::KeyDown, Key::V, KeyFlags::NoFlags, 0, 0});
  EXPECT_EQ(typing_notices(), 1);
  // A marked alt+space starts nothing.
  run({{sim::flags_event(Key::Option, KeyFlags::Alternate, m), Pass}, {key("space", true, m), Pass}});
  EXPECT_TRUE(sent().empty());
  // The person's presses are typing: a key down and a modifier down, not releases.
  run({{key("a", true), Pass},
       {key("a", false), Pass},
       {mod(Key::Option, KeyFlags::Alternate), Pass},
       {mod(Key::Option, KeyFlags::NoFlags), Pass}});
  EXPECT_EQ(typing_notices(), 2);
}

TEST_F(Tap, TypingIsReportedOnlyWhileAutoLearnWatches) {
  start_tap();
  runtime::learn_watch().store(false);
  run({{key("a", true), Pass},
       {mod(Key::Option, KeyFlags::Alternate), Pass},
       {mod(Key::Option, KeyFlags::NoFlags), Pass}});
  EXPECT_EQ(typing_notices(), 0);
  runtime::learn_watch().store(true);
  run({{key("a", true), Pass}});
  EXPECT_EQ(typing_notices(), 1);
}

// Capturing takes precedence over the matcher: alt+space and mouse5 are both live shortcuts here,
// yet neither starts a dictation.
TEST_F(Tap, OpenCaptureTakesKeysButModifiersStillPass) {
  start_tap();
  hotkeys::shortcut_capture(true);
  run({{mod(Key::Option, KeyFlags::Alternate), Pass},
       {key("space", true), Swallow},
       {key("space", false), Swallow},
       {mod(Key::Option, KeyFlags::NoFlags), Pass},
       {sim::other_mouse_event(4, true), Swallow}});
  EXPECT_TRUE(sent().empty());
}

TEST_F(Tap, KeysOffLetEverythingThrough) {
  start_tap();
  // Switched off with the tap already running, so the tap has to consult the flag for incoming
  // events and not just at its start.
  hotkeys::keys_on().store(false);
  run({{mod(Key::Option, KeyFlags::Alternate), Pass}, {key("space", true), Pass}, {key("space", false), Pass}});
  EXPECT_TRUE(sent().empty());
}

TEST_F(Tap, SwitchedBackOnAfterATimeoutWithHeldKeysForgotten) {
  start_tap();
  run({{key("a", true), Pass}});
  // The release of "a" happens while the system has the tap off.
  sim::disable_tap(platform::TapEventType::TapDisabledByTimeout);
  // The tap is back on by the time the call returns; nothing else in the test switches it on.
  EXPECT_TRUE(sim::tap_enabled());
  // If "a" still counted as held, alt and space would be two of three keys and the chord would not
  // match.
  run({{mod(Key::Option, KeyFlags::Alternate), Pass}, {key("space", true), Swallow}});
  EXPECT_EQ(sent(), std::vector{HotkeyAction::Start});
}

TEST_F(Tap, ClickOutsideTheBarClosesItsMenuInPhysicalPixels) {
  start_tap();
  hotkeys::set_tap_scale(2.0);
  bar::set_bar_window_rect({100, 50, 200, 40});
  struct Row {
    bool left;
    double x, y;  // points
    bool stays_open;
  };
  const Row rows[] = {
      {true, 50, 25, true},        // (100, 50): the top-left pixel is inside
      {false, 149.9, 44.9, true},  // (299, 89)
      {true, 150, 30, false},      // x = 300 is past the right edge
      {true, 60, 45, false},       // y = 90 is past the bottom edge
      {false, 49.9, 30, false},    // x = 99
      {true, 1e12, 30, false},     // saturates, never wraps inside
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.x);
    bar::bar_menu_open.store(true);
    EXPECT_EQ(sim::deliver_event(sim::mouse_down_event(r.left, r.x, r.y)), Pass);
    EXPECT_EQ(bar::bar_menu_open.load(), r.stays_open);
  }
  hotkeys::set_tap_scale(1.0);
}

TEST_F(Tap, ClickBesideWhatTheBarDrawsClosesItsMenuThoughInsideItsWindow) {
  start_tap();
  bar::set_bar_window_rect({100, 50, 200, 100});
  bar::set_bar_drawn(std::vector<bar::WindowRect>{{150, 50, 60, 40}, {100, 120, 200, 30}});  // menu, pill
  struct Row {
    double x, y;
    bool stays_open;
  };
  const Row rows[] = {{150, 50, true}, {120, 60, false}, {180, 100, false}, {299, 149, true}, {300, 149, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.x);
    bar::bar_menu_open.store(true);
    EXPECT_EQ(sim::deliver_event(sim::mouse_down_event(true, r.x, r.y)), Pass);
    EXPECT_EQ(bar::bar_menu_open.load(), r.stays_open);
  }
  bar::set_bar_drawn(std::nullopt);
}

TEST_F(Tap, WaitsForThePermissionWithOneLogLine) {
  base::FakeClock fake;
  // Must come before the thread starts, or the tap could be created at the first attempt.
  desktop->set_listen_access(false);
  thread = std::jthread([&](std::stop_token stop) { hotkeys::event_tap_thread(stop, fake); });
  // Forty seconds of fake time in steps of two. The short real sleep gives the other thread a
  // chance to run after each step.
  for (int i = 0; i < 20; ++i) {
    fake.advance(2s);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(sim::tap_exists());
  desktop->set_listen_access(true);
  for (int i = 0; i < 10000 && !sim::tap_enabled(); ++i) {
    // The thread waits on the fake clock, so time has to keep moving for it to notice the
    // permission.
    fake.advance(2s);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(sim::tap_enabled());
  auto log = log_text();
  auto waiting = fmt::format("hooks: the event tap needs {}; waiting for them", platform::words::kInputAccess);
  EXPECT_NE(log.find(waiting), std::string::npos);
  // The first and the last occurrence are the same, so repeated attempts logged the line once.
  EXPECT_EQ(log.find(waiting), log.rfind(waiting));
  EXPECT_NE(log.find("hooks installed: event tap on"), std::string::npos);
}

// A session whose tap needs something else says so in the waiting line.
TEST_F(Tap, TheWaitingLineNamesWhatThisSessionsTapNeeds) {
  // A tap service that never delivers a tap and describes its own requirement, which the waiting
  // line has to quote instead of the usual wording.
  struct Refusing final : platform::EventTapService {
    base::Result<std::unique_ptr<platform::EventTap>> create_tap(std::uint64_t, platform::TapCallback) override {
      return base::fail("no global keys here");
    }
    KeyFlags modifier_flags_state() override { return KeyFlags::NoFlags; }
    std::string_view needs() const override { return "a session's own requirement"; }
  };
  // Kept so that it can be put back; the service is shared by the whole process.
  auto before = platform::event_tap_service();
  platform::set_event_tap_service(std::make_shared<Refusing>());
  base::FakeClock fake;
  thread = std::jthread([&](std::stop_token stop) { hotkeys::event_tap_thread(stop, fake); });
  for (int i = 0; i < 20; ++i) {
    fake.advance(2s);
    std::this_thread::sleep_for(1ms);
  }
  // Stops and joins the thread while the refusing service is still in place, so it cannot go on to
  // create a tap from the restored one.
  thread = {};
  platform::set_event_tap_service(before);
  auto log = log_text();
  auto waiting = std::string("hooks: the event tap needs a session's own requirement; waiting for them");
  EXPECT_NE(log.find(waiting), std::string::npos) << log;
  EXPECT_EQ(log.find(waiting), log.rfind(waiting));
}

}  // namespace

namespace {

TEST(TakenChords, a_chord_is_taken_only_when_its_key_is_held_with_exactly_its_modifiers) {
  // Another program holds Alt+Space, Ctrl+Super+Space and the side button 5 alone.
  auto held = [](const platform::TapGrab& g) {
    if (g.key == Key::Unknown) return g.button == 4 && g.modifiers == KeyFlags::NoFlags;
    return g.key == Key::Space &&
           (g.modifiers == KeyFlags::Alternate || g.modifiers == (KeyFlags::Control | KeyFlags::Command));
  };
  struct Row {
    hotkeys::ShortcutTexts texts;
    std::vector<std::string> taken;  // settings, in the order reported
  };
  const Row rows[] = {
      {{.hold_to_talk = "alt+space", .hands_free = "ctrl+windows+space"}, {"hold_to_talk", "hands_free"}},
      {{.hold_to_talk = "ctrl+alt+space", .hands_free = "shift+windows+space"}, {}},
      {{.hold_to_talk = "Space + Alt"}, {"hold_to_talk"}},           // written another way, the same chord
      {{.hold_to_talk = "alt", .polish = "alt+space"}, {"polish"}},  // a modifier alone is never taken
      {{.hold_to_talk = "mouse5", .paste_last = "", .copy_last = "space"}, {"hold_to_talk"}},
      {{.hold_to_talk_mouse = "mouse5"}, {"hold_to_talk_mouse"}},
      {{.hold_to_talk_mouse = "ctrl+mouse5"}, {}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> got;
    for (const auto& t : hotkeys::taken_chords(row.texts, held)) got.emplace_back(t.setting);
    EXPECT_EQ(got, row.taken) << row.texts.hold_to_talk;
  }
}

TEST(TakenChords, the_status_names_the_chord_with_this_desktops_key_labels) {
  EXPECT_EQ(hotkeys::taken_chord_status("alt+space"),
            "Alt+Space is taken by another program: choose another key in Settings");
  EXPECT_EQ(hotkeys::chord_label("ctrl+windows+space"), "Ctrl+Super+Space");
  EXPECT_EQ(hotkeys::chord_label("shift + alt + f5"), "Shift+Alt+F5");
}

TEST_F(Tap, a_chord_another_program_holds_is_off_and_the_bar_says_so_until_a_free_one_is_set) {
  const std::string status = "Alt+Space is taken by another program: choose another key in Settings";
  // Set before the tap starts, so the thread finds the chord already taken when it first checks.
  sim::set_held_elsewhere(Key::Space, KeyFlags::Alternate);
  hotkeys::ShortcutTexts texts{.hold_to_talk = "alt+space", .hands_free = "ctrl+windows+space"};
  hotkeys::set_shortcut_texts(texts);
  start_tap();
  // The status is written by the tap thread, so the test looks for it repeatedly, up to 5000 times
  // with a millisecond between tries.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 5000; ++i) {
      if (bar::bar_state_lock()->status == status) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }());
  EXPECT_NE(log_text().find("hooks: alt+space (hold_to_talk) is taken by another program; that hot key is off"),
            std::string::npos);
  // Its presses start nothing and are not swallowed: the other program gets them.
  run({{mod(Key::Option, KeyFlags::Alternate), Pass},
       {key("space", true), Pass},
       {key("space", false), Pass},
       {mod(Key::Option, KeyFlags::NoFlags), Pass}});
  EXPECT_TRUE(sent().empty());

  texts.hold_to_talk = "ctrl+alt+space";
  hotkeys::set_shortcut_texts(texts);
  // Read without waiting: the status has to be gone when set_shortcut_texts returns.
  EXPECT_EQ(bar::bar_state_lock()->status, std::nullopt);
  // The second modifier event carries both flags because flags describe all modifiers held after
  // the change, not just the one that moved.
  run({{mod(Key::Control, KeyFlags::Control), Pass},
       {mod(Key::Option, KeyFlags::Control | KeyFlags::Alternate), Pass},
       {key("space", true), Swallow}});
  EXPECT_EQ(sent(), (std::vector{HotkeyAction::Start}));
}

}  // namespace

namespace {

bool has_esc(const std::vector<platform::TapGrab>& grabs) {
  return std::ranges::find(grabs, platform::TapGrab{.key = Key::Escape, .any_modifiers = true}) != grabs.end();
}

// The tap holds the chords' keys with exactly their modifiers, Esc only while a
// hot-key dictation runs, and nothing while a capture is open or the keys are off.
TEST_F(Tap, the_grabs_follow_the_chords_the_dictation_the_capture_and_the_switch) {
  start_tap();
  auto grabs = [] { return sim::tap_grabs(); };
  for (int i = 0; i < 5000 && grabs().empty(); ++i) std::this_thread::sleep_for(1ms);
  using platform::TapGrab;
  EXPECT_EQ(grabs(), (std::vector<TapGrab>{
                         {.key = Key::Z, .modifiers = KeyFlags::Shift | KeyFlags::Alternate},
                         {.key = Key::X, .modifiers = KeyFlags::Shift | KeyFlags::Alternate},
                         {.key = Key::P, .modifiers = KeyFlags::Control | KeyFlags::Alternate},
                         {.key = Key::Space, .modifiers = KeyFlags::Alternate},
                         {.key = Key::Space, .modifiers = KeyFlags::Control | KeyFlags::Command},
                         {.button = 4},
                     }));
  // A hands-free dictation by the desktop's command, then by the chord.
  ASSERT_EQ(hotkeys::toggle_hands_free(), HotkeyAction::Start);
  EXPECT_TRUE(has_esc(grabs()));
  hotkeys::clear_active();  // the controller after a failed start
  EXPECT_FALSE(has_esc(grabs()));
  run({{mod(Key::Control, KeyFlags::Control), Pass},
       {mod(Key::Command, KeyFlags::Control | KeyFlags::Command), Pass},
       {key("space", true), Swallow},
       {key("space", false), Swallow}});
  EXPECT_TRUE(has_esc(grabs()));
  run({{key("esc", true), Swallow}, {key("esc", false), Swallow}});
  EXPECT_FALSE(has_esc(grabs()));

  hotkeys::shortcut_capture(true);
  EXPECT_TRUE(grabs().empty());
  hotkeys::shortcut_capture(false);
  EXPECT_EQ(grabs().size(), 6u);
  hotkeys::apply_keys_on(false);
  EXPECT_TRUE(grabs().empty());
  hotkeys::apply_keys_on(true);
  EXPECT_EQ(grabs().size(), 6u);
}

}  // namespace

namespace {

// A chord the other program lets go of works again at the next save of any
// setting, without a restart.
TEST_F(Tap, a_freed_chord_is_tried_again_at_the_next_settings_save) {
  sim::set_held_elsewhere(Key::P, KeyFlags::Control | KeyFlags::Alternate);
  hotkeys::set_shortcut_texts(
      {.hold_to_talk = "alt+space", .hands_free = "ctrl+windows+space", .polish = "ctrl+alt+p"});
  start_tap();
  auto polish_taken = [] {
    auto status = runtime::shortcut_status("polish");
    return status && status->word == "taken";
  };
  for (int i = 0; i < 5000 && !polish_taken(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(polish_taken());
  auto snapshot = hotkeys::settings_save("sounds", false);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["shortcuts"][5]["status"], "taken");  // still held

  sim::free_held_elsewhere();
  snapshot = hotkeys::settings_save("sounds", true);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["shortcuts"][5]["status"], "");
  EXPECT_FALSE(runtime::shortcut_status("polish"));
  EXPECT_EQ(bar::bar_state_lock()->status, std::nullopt);
  run({{mod(Key::Control, KeyFlags::Control), Pass},
       {mod(Key::Option, KeyFlags::Control | KeyFlags::Alternate), Pass},
       {key("p", true), Swallow}});
  EXPECT_EQ(sent(), (std::vector{HotkeyAction::Polish}));
}

}  // namespace
