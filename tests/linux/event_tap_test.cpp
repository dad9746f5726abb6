// The X11 event tap with xdotool typing into a GTK entry: what the callback
// swallows never arrives, what it passes does, and Orvel's own posts come back
// marked.

#include <gtest/gtest.h>

#include <thread>

#include "base/channel.h"
#include "gtk_window.h"
#include "hotkeys/hotkeys.h"
#include "platform/keys.h"
#include "platform/linux/desktop.h"
#include "platform/linux/event_tap.h"
#include "platform/linux/x11.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace linux_test;
using namespace platform::linux_desktop;
using platform::TapEvent;
using platform::TapEventType;
using platform::TapVerdict;

// Runs the real X11 event tap on a thread of its own while xdotool or the desktop's own posts
// produce input. A test usually brings a GTK entry to the front, starts the tap with a policy that
// passes or swallows, sends keys, and then compares the recorded events with the text that
// arrived. The callback and the test thread share the event list under a mutex. The last tests add
// the hot-key matcher as the policy, or a second X connection that plays another program with
// grabs of its own. The tap has to be stopped before the fixture's members go away.
class TapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_X_SESSION();
    if (!have_program("xdotool")) GTEST_SKIP() << "xdotool missing";
    auto opened = X11Desktop::open();
    ASSERT_TRUE(opened) << opened.error();
    desktop_ = *opened;
  }
  // Needed although thread_ would join by itself: the mutex, the list and the policy are declared
  // after it, so they would be destroyed while the callback could still use them.
  void TearDown() override { stop_tap(); }

  void start_tap(std::function<TapVerdict(const TapEvent&)> policy) {
    // Stored before the tap is created, because the callback calls it from the tap's thread.
    policy_ = std::move(policy);
    auto tap = service_.create_tap(platform::tap_event_mask, [this](const TapEvent& e) {
      // Held while the policy runs as well, so a policy must not call seen() or saw(): both lock
      // the same mutex and would hang.
      std::lock_guard lock(mutex_);
      seen_.push_back(e);
      return policy_(e);
    });
    ASSERT_TRUE(tap) << tap.error();
    tap_ = std::move(*tap);
    tap_->set_enabled(true);
    thread_ = std::jthread([this](std::stop_token stop) { tap_->run(stop); });
  }
  void stop_tap() {
    if (thread_.joinable()) {
      thread_.request_stop();
      // The thread works on tap_, so it has to end before the tap is released. The joinable check
      // makes a second call, or one without a started tap, harmless.
      thread_.join();
    }
    tap_.reset();
  }
  // Returns a copy, so that a test can walk through the events while the tap adds more.
  std::vector<TapEvent> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // A user_data of 0 asks for events that don't carry the mark of an own post.
  bool saw(TapEventType type, platform::Key code, std::int64_t user_data = 0) {
    for (const auto& e : seen()) {
      if (e.type == type && e.keycode == code && e.user_data == user_data) return true;
    }
    return false;
  }
  EntryWindow front_entry(const std::string& title) {
    auto w = start_entry_window(title);
    // EXPECT is used since a fatal assertion can't stand in a function that returns a value. The
    // wait ends when the window is active and the program has written its output file.
    EXPECT_TRUE(eventually(
        [&] {
          auto front = desktop_->frontmost_application();
          return front && front->pid == w.child.pid() && std::filesystem::exists(w.out);
        },
        std::chrono::seconds(15)));
    // The entry has the keyboard focus once the window is mapped; give GTK its first frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return w;
  }

  std::shared_ptr<X11Desktop> desktop_;
  X11EventTapService service_;
  std::unique_ptr<platform::EventTap> tap_;
  std::jthread thread_;
  std::mutex mutex_;
  std::vector<TapEvent> seen_;
  std::function<TapVerdict(const TapEvent&)> policy_;
};

constexpr auto kB = platform::Key::B;

TapVerdict swallow_b(const TapEvent& e) {
  // Covers the release as well as the press, so the entry doesn't get a release without its press.
  bool key = e.type == TapEventType::KeyDown || e.type == TapEventType::KeyUp;
  return key && e.keycode == kB ? TapVerdict::Swallow : TapVerdict::Pass;
}

TEST_F(TapTest, SwallowedKeysNeverReachTheEntryAndPassedOnesDo) {
  auto w = front_entry("Orvel tap typing");
  start_tap(swallow_b);
  ASSERT_EQ(run({"xdotool", "type", "--delay", "40", "abcb a"}).status, 0);
  // Both b's drop out of "abcb a", which leaves "ac a".
  EXPECT_TRUE(eventually([&] { return w.text() == "ac a"; })) << w.text();
  EXPECT_TRUE(saw(TapEventType::KeyDown, platform::Key::A));
  EXPECT_TRUE(saw(TapEventType::KeyUp, platform::Key::A));
  // Swallowed keys still reach the callback and are recorded before the verdict is given.
  EXPECT_TRUE(saw(TapEventType::KeyDown, kB));
  EXPECT_TRUE(saw(TapEventType::KeyUp, kB));
  EXPECT_TRUE(saw(TapEventType::KeyDown, platform::Key::Space));
}

TEST_F(TapTest, ModifiersAreFlagEventsAndNamedKeysCarryTheFlags) {
  auto w = front_entry("Orvel tap chord");
  start_tap([](const TapEvent&) { return TapVerdict::Pass; });
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+F5", "super+F6", "alt+F7"}).status, 0);
  // F7 is the last key of the three chords, so its release means the earlier events are in the
  // list too.
  ASSERT_TRUE(eventually([&] { return saw(TapEventType::KeyUp, platform::Key::F7); }));
  bool f5 = false, f6 = false, f7 = false, ctrl_down = false;
  for (const auto& e : seen()) {
    if (e.type == TapEventType::KeyDown && e.keycode == platform::Key::F5) f5 = e.flags == (platform::KeyFlags::Control | platform::KeyFlags::Shift);
    if (e.type == TapEventType::KeyDown && e.keycode == platform::Key::F6) f6 = e.flags == platform::KeyFlags::Command;
    if (e.type == TapEventType::KeyDown && e.keycode == platform::Key::F7) f7 = e.flags == platform::KeyFlags::Alternate;
    // Collected with "or", because Control gives an event on press and another on release, and the
    // later one must not wipe out the match. At the press the flags already contain Control
    // itself.
    if (e.type == TapEventType::FlagsChanged && e.keycode == platform::Key::Control) ctrl_down |= e.flags == platform::KeyFlags::Control;
  }
  EXPECT_TRUE(f5);
  EXPECT_TRUE(f6);
  EXPECT_TRUE(f7);
  EXPECT_TRUE(ctrl_down);
  EXPECT_EQ(service_.modifier_flags_state(), platform::KeyFlags::NoFlags);
  // Pressed and released in two runs, so that Shift is down while the state is read. The release
  // also keeps it from staying down for later tests.
  ASSERT_EQ(run({"xdotool", "keydown", "shift"}).status, 0);
  EXPECT_TRUE(eventually([&] { return service_.modifier_flags_state() == platform::KeyFlags::Shift; }));
  ASSERT_EQ(run({"xdotool", "keyup", "shift"}).status, 0);
}

TEST_F(TapTest, OwnPostsComeBackWithTheirUserData) {
  auto w = front_entry("Orvel tap own");
  start_tap([](const TapEvent&) { return TapVerdict::Pass; });
  // The last value, 77, is the mark that has to come back in user_data.
  platform::KeyEvent press{platform::KeyEventType::KeyDown, platform::Key::A, platform::KeyFlags::NoFlags, 0, 77};
  desktop_->post(press);
  press.type = platform::KeyEventType::KeyUp;
  desktop_->post(press);
  // The same key from xdotool, so that only the mark tells the two presses apart. Both reach the
  // entry, hence "aa".
  ASSERT_EQ(run({"xdotool", "type", "a"}).status, 0);
  EXPECT_TRUE(eventually([&] { return w.text() == "aa"; })) << w.text();
  EXPECT_TRUE(saw(TapEventType::KeyDown, platform::Key::A, 77));
  EXPECT_TRUE(saw(TapEventType::KeyUp, platform::Key::A, 77));
  EXPECT_TRUE(saw(TapEventType::KeyDown, platform::Key::A, 0));  // xdotool's press is nobody's own

  // Command-V posts Ctrl+V; the Ctrl press comes back marked too.
  platform::KeyEvent paste{platform::KeyEventType::KeyDown, platform::Key::V, platform::KeyFlags::Command, 0, 77};
  desktop_->post(paste);
  paste.type = platform::KeyEventType::KeyUp;
  desktop_->post(paste);
  // The release of V comes after its press, so once it is seen the press is in the list for the
  // checks below.
  EXPECT_TRUE(eventually([&] { return saw(TapEventType::KeyUp, platform::Key::V, 77); }));
  EXPECT_TRUE(saw(TapEventType::FlagsChanged, platform::Key::Control, 77));
  for (const auto& e : seen()) {
    if (e.type == TapEventType::KeyDown && e.keycode == platform::Key::V) {
      // Command exists on the posting side. What goes through the server is Ctrl, and that is what
      // the tap reports.
      EXPECT_EQ(e.flags, platform::KeyFlags::Control);
    }
  }
}

// The same program under a terminal's name: Command-V becomes Ctrl+Shift+V.
TEST_F(TapTest, PasteAndCopyInATerminalAddShift) {
  auto dir = std::filesystem::temp_directory_path() / ("orvel-term-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto kitty = dir / "kitty";
  // The application's name follows the program file's name, so a copy called kitty counts as a
  // terminal.
  std::filesystem::copy_file(tool_path("linux_entry"), kitty, std::filesystem::copy_options::overwrite_existing);
  auto out = dir / "text";
  Child terminal({kitty.string(), "--title", "Orvel terminal", "--out", out.string()},
                 {{"GDK_BACKEND", "x11"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_TRUE(eventually(
      [&] {
        auto front = desktop_->frontmost_application();
        // Checks the name as well as the process id, as the name decides whether Shift is added.
        return front && front->pid == terminal.pid() && front->localized_name == "kitty";
      },
      std::chrono::seconds(15)));
  start_tap([](const TapEvent&) { return TapVerdict::Pass; });
  for (platform::Key key : {platform::Key::V, platform::Key::C}) {
    SCOPED_TRACE(static_cast<int>(key));
    platform::KeyEvent press{platform::KeyEventType::KeyDown, key, platform::KeyFlags::Command, 0, 77};
    desktop_->post(press);
    press.type = platform::KeyEventType::KeyUp;
    desktop_->post(press);
    ASSERT_TRUE(eventually([&] { return saw(TapEventType::KeyUp, key, 77); }));
    bool with_shift = false;
    for (const auto& e : seen()) {
      if (e.type == TapEventType::KeyDown && e.keycode == key) {
        // The flags must be exactly Control and Shift; Control alone would be the shortcut for
        // ordinary windows.
        with_shift = e.flags == (platform::KeyFlags::Control | platform::KeyFlags::Shift);
      }
    }
    EXPECT_TRUE(with_shift);
  }
  EXPECT_TRUE(saw(TapEventType::FlagsChanged, platform::Key::Shift, 77));  // the posted Shift
  // Both modifiers were let go again.
  EXPECT_TRUE(eventually([&] { return service_.modifier_flags_state() == platform::KeyFlags::NoFlags; }));
  // The program writes its text into this directory, so it is ended before the directory is
  // removed.
  terminal.stop();
  std::filesystem::remove_all(dir);
}

// Another program holds Alt+Space: the tap still sees that press but cannot
// swallow it, while Shift+Space stays the tap's to swallow.
TEST_F(TapTest, AKeyHeldByAnotherProgramIsSeenButNotSwallowed) {
  // To the X server a second connection is another client, so its grabs compete with the tap's
  // like those of another program.
  auto other = open_display();
  ASSERT_TRUE(other) << other.error();
  Display* d = other->get();
  KeyCode space = XKeysymToKeycode(d, XK_space);
  XGrabKey(d, space, Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  // Grab errors arrive later than the call, so this makes sure that the grab was accepted before
  // the tap starts and meets it.
  ASSERT_EQ(take_error(d), 0);
  auto w = front_entry("Orvel tap contested");
  start_tap([](const TapEvent& e) {
    bool space_key = (e.type == TapEventType::KeyDown || e.type == TapEventType::KeyUp) && e.keycode == platform::Key::Space;
    return space_key ? TapVerdict::Swallow : TapVerdict::Pass;
  });
  // x comes last as a marker: once it shows in the entry, both space chords have been dealt with.
  ASSERT_EQ(run({"xdotool", "key", "--delay", "40", "alt+space", "shift+space", "x"}).status, 0);
  ASSERT_TRUE(eventually([&] { return w.text() == "x"; })) << w.text();
  int space_downs = 0;
  for (const auto& e : seen()) {
    if (e.type == TapEventType::KeyDown && e.keycode == platform::Key::Space) ++space_downs;
  }
  // One press is Alt+Space, which the other client holds, and one is Shift+Space, which the tap
  // swallows. Both are seen, and neither puts a space into the entry.
  EXPECT_EQ(space_downs, 2);
  // The other program got its press.
  XEvent event;
  bool delivered = eventually([&] {
    // Reads past other events until the press of the space key turns up, without blocking when the
    // queue is empty.
    while (XPending(d) > 0) {
      XNextEvent(d, &event);
      if (event.type == KeyPress && event.xkey.keycode == space) return true;
    }
    return false;
  });
  EXPECT_TRUE(delivered);
}

TEST_F(TapTest, SideButtonsAndClicksAreSeen) {
  start_tap([](const TapEvent& e) {
    return e.type == TapEventType::OtherMouseDown || e.type == TapEventType::OtherMouseUp ? TapVerdict::Swallow
                                                                                           : TapVerdict::Pass;
  });
  // The left click comes last, so waiting for it covers the side buttons before it.
  ASSERT_EQ(run({"xdotool", "mousemove", "50", "60", "click", "9", "click", "8", "click", "1"}).status, 0);
  ASSERT_TRUE(eventually([&] {
    auto list = seen();
    return std::any_of(list.begin(), list.end(), [](const TapEvent& e) { return e.type == TapEventType::LeftMouseDown; });
  }));
  std::vector<std::pair<TapEventType, std::int64_t>> buttons;
  for (const auto& e : seen()) {
    if (e.type == TapEventType::OtherMouseDown || e.type == TapEventType::OtherMouseUp) buttons.emplace_back(e.type, e.button);
    if (e.type == TapEventType::LeftMouseDown) {
      EXPECT_EQ(e.x, 50);
      EXPECT_EQ(e.y, 60);
    }
  }
  // X button 9 is reported as 4 and button 8 as 3, in the order clicked, with a press and a
  // release for both.
  std::vector<std::pair<TapEventType, std::int64_t>> want = {{TapEventType::OtherMouseDown, 4},
                                                             {TapEventType::OtherMouseUp, 4},
                                                             {TapEventType::OtherMouseDown, 3},
                                                             {TapEventType::OtherMouseUp, 3}};
  EXPECT_EQ(buttons, want);
}

TEST_F(TapTest, DisabledTapSwallowsNothing) {
  auto w = front_entry("Orvel tap off");
  start_tap(swallow_b);
  // start_tap switches the tap on, so it is switched off afterwards, before any key is typed.
  tap_->set_enabled(false);
  ASSERT_EQ(run({"xdotool", "type", "--delay", "40", "abc"}).status, 0);
  EXPECT_TRUE(eventually([&] { return w.text() == "abc"; })) << w.text();
  // A disabled tap does not call the callback at all; passing the keys on would not be enough for
  // this check.
  EXPECT_TRUE(seen().empty());
}

// The hot-key matcher behind the real tap: the chord starts and stops a
// dictation, and its key never types into the entry.
TEST_F(TapTest, HoldChordReachesTheMatcherAndIsSwallowed) {
  auto w = front_entry("Orvel tap hot key");
  auto [tx, rx] = base::channel<runtime::HotkeyAction>();
  // The first text is the hold chord: pressing it gives Start and letting it go gives Stop.
  hotkeys::ShortcutTexts texts{"shift+space", "", "ctrl+shift+space", "", "", ""};
  hotkeys::fill_hook_state(tx, hotkeys::chords_from_texts(texts));
  hotkeys::keys_on() = true;
  // The matcher itself is the policy, so its verdict decides what the entry receives.
  start_tap(&hotkeys::tap_callback);
  ASSERT_EQ(run({"xdotool", "type", "--delay", "40", "x"}).status, 0);
  // A separate keydown keeps the chord held, so that Start can be checked before anything is
  // released.
  ASSERT_EQ(run({"xdotool", "keydown", "--delay", "40", "shift", "space"}).status, 0);
  auto start = rx.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(start);
  EXPECT_EQ(*start.value, runtime::HotkeyAction::Start);
  ASSERT_EQ(run({"xdotool", "keyup", "--delay", "40", "space", "shift"}).status, 0);
  auto stop = rx.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop.value, runtime::HotkeyAction::Stop);
  ASSERT_EQ(run({"xdotool", "type", "--delay", "40", "y"}).status, 0);
  // A leaked key would show as a space between the two letters.
  EXPECT_TRUE(eventually([&] { return w.text() == "xy"; })) << w.text();
  // The matcher's state is global and outlives the fixture, so it is cleared for the next test.
  hotkeys::clear_hook_state();
}

}  // namespace

namespace {

// A chord typed in one go (every press and release within milliseconds)
// leaves nothing held: holding the hold chord right after starts a dictation.
TEST_F(TapTest, AFastChordLeavesNoKeyHeldForTheNextChord) {
  auto w = front_entry("Orvel tap fast chords");
  auto [tx, rx] = base::channel<runtime::HotkeyAction>();
  hotkeys::ShortcutTexts texts{"ctrl+alt+space", "", "ctrl+windows+space", "shift+alt+z", "shift+alt+x", "ctrl+alt+p"};
  hotkeys::fill_hook_state(tx, hotkeys::chords_from_texts(texts));
  hotkeys::keys_on() = true;
  start_tap(&hotkeys::tap_callback);
  // The first three chords are among the shortcuts set above, the last two are not. Either kind
  // must leave no key counted as held.
  for (const char* chord : {"shift+alt+z", "shift+alt+x", "ctrl+alt+p", "shift+super+q", "ctrl+shift+alt+z"}) {
    SCOPED_TRACE(chord);
    ASSERT_EQ(run({"xdotool", "key", chord}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Drops what the fast chord itself triggered, after a pause for late actions. Otherwise one of
    // those could be taken for the Start expected next.
    while (rx.try_recv()) {
    }
    ASSERT_EQ(run({"xdotool", "keydown", "--delay", "30", "ctrl", "alt", "space"}).status, 0);
    auto start = rx.recv_for(std::chrono::seconds(3));
    // Released before the result is checked, because a failed ASSERT would leave the test with the
    // three keys still down in the session.
    ASSERT_EQ(run({"xdotool", "keyup", "--delay", "30", "space", "alt", "ctrl"}).status, 0);
    ASSERT_TRUE(start);
    EXPECT_EQ(*start.value, runtime::HotkeyAction::Start);
    auto stop = rx.recv_for(std::chrono::seconds(3));
    ASSERT_TRUE(stop);
    EXPECT_EQ(*stop.value, runtime::HotkeyAction::Stop);
  }
  hotkeys::clear_hook_state();
}

// What another client grabbed before the tap is known by key and exact modifiers.
TEST_F(TapTest, TheTapKnowsWhichKeysAnotherProgramHolds) {
  auto other = open_display();
  ASSERT_TRUE(other) << other.error();
  Display* d = other->get();
  KeyCode space = XKeysymToKeycode(d, XK_space);
  // A grab matches the modifier state exactly, so Alt+Space is taken in four forms: plain, with
  // Caps Lock, with Mod2, and with both.
  for (unsigned int locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
    XGrabKey(d, space, Mod1Mask | locks, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  }
  ASSERT_EQ(take_error(d), 0);
  start_tap([](const TapEvent&) { return TapVerdict::Pass; });
  using platform::Key;
  using platform::KeyFlags;
  // The match needs the same key and the same modifiers: Ctrl+Alt+Space, plain Space and Alt+Z are
  // all still free.
  EXPECT_TRUE(tap_->held_elsewhere(Key::Space, KeyFlags::Alternate));
  EXPECT_FALSE(tap_->held_elsewhere(Key::Space, KeyFlags::Control | KeyFlags::Alternate));
  EXPECT_FALSE(tap_->held_elsewhere(Key::Space, KeyFlags::NoFlags));
  EXPECT_FALSE(tap_->held_elsewhere(Key::Z, KeyFlags::Alternate));
}

// While another client holds the whole keyboard (an open window-manager menu),
// posted keys would reach no field.
TEST_F(TapTest, PostedKeysDoNotReachTheFocusWhileAnotherProgramHoldsTheKeyboard) {
  auto w = front_entry("Orvel keyboard held");
  // Checked before the grab too, so that the false below is known to come from the grab.
  EXPECT_TRUE(desktop_->keys_reach_focus());
  auto other = open_display();
  ASSERT_TRUE(other) << other.error();
  Display* d = other->get();
  ASSERT_EQ(XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(d, False);
  EXPECT_FALSE(desktop_->keys_reach_focus());
  XUngrabKeyboard(d, CurrentTime);
  // Ungrabbing gets no reply, so this waits until the server has done it before the desktop asks
  // over its own connection.
  XSync(d, False);
  EXPECT_TRUE(desktop_->keys_reach_focus());
}

}  // namespace
