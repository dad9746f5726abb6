// The X11 event tap with xdotool typing into a GTK entry: the callback sees
// every key, what the tap grabs never arrives and everything else does, and
// Orvel's own posts come back marked.

#include "platform/linux/event_tap.h"

#include <gtest/gtest.h>

#include <thread>

#include "gtk_window.h"
#include "platform/keys.h"
#include "platform/linux/desktop.h"
#include "platform/linux/x11.h"

// After gtest: its headers do not survive the X11 macros (None, Bool).
// clang-format off
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on

namespace {

using namespace linux_test;
using namespace platform::linux_desktop;
using platform::TapEvent;
using platform::TapEventType;
using platform::TapVerdict;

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

  void start_tap(std::function<TapVerdict(const TapEvent&)> policy = pass_all) {
    policy_ = std::move(policy);
    auto tap = service_.create_tap(platform::tap_event_mask, [this](const TapEvent& e) {
      std::lock_guard lock(mutex_);
      seen_.push_back(e);
      return policy_(e);
    });
    ASSERT_TRUE(tap) << tap.error();
    tap_ = std::move(*tap);
    tap_->set_enabled(true);
    thread_ = std::jthread([this](std::stop_token stop) { tap_->run(stop); });
  }
  static TapVerdict pass_all(const TapEvent&) { return TapVerdict::Pass; }
  void stop_tap() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    tap_.reset();
  }
  std::vector<TapEvent> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool saw(TapEventType type, platform::Key code, std::int64_t user_data = 0) {
    for (const auto& e : seen()) {
      if (e.type == type && e.keycode == code && e.user_data == user_data) return true;
    }
    return false;
  }
  EntryWindow front_entry(const std::string& title) {
    auto w = start_entry_window(title);
    EXPECT_TRUE(eventually(
        [&] {
          auto front = desktop_->frontmost_application();
          return front && front->pid == w.child.pid() && std::filesystem::exists(w.out) &&
                 input_focus_in(w.child.pid());
        },
        std::chrono::seconds(15)));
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

using platform::Key;
using platform::KeyFlags;
using platform::TapGrab;

// Only B without modifiers is grabbed, whatever the lock keys: Shift+B and the
// other keys arrive, and the callback sees every key either way.
TEST_F(TapTest, GrabbedKeysNeverReachTheEntryAndOthersDo) {
  auto w = front_entry("Orvel tap typing");
  start_tap();
  EXPECT_TRUE(tap_->set_grabs({{.key = Key::B}}).empty());
  ASSERT_EQ(run({"xdotool", "type", "--delay", "40", "abcb aB"}).status, 0);
  ASSERT_EQ(
      run({"xdotool", "key", "--delay", "40", "Caps_Lock", "b", "Caps_Lock", "Num_Lock", "b", "Num_Lock", "c"}).status,
      0);
  EXPECT_TRUE(eventually([&] { return w.text() == "ac aBc"; })) << w.text();
  EXPECT_TRUE(saw(TapEventType::KeyDown, Key::A));
  EXPECT_TRUE(saw(TapEventType::KeyUp, Key::A));
  EXPECT_TRUE(saw(TapEventType::KeyDown, Key::B));
  EXPECT_TRUE(saw(TapEventType::KeyUp, Key::B));
  EXPECT_TRUE(saw(TapEventType::KeyDown, Key::Space));
  // Let go, B types again.
  EXPECT_TRUE(tap_->set_grabs({}).empty());
  ASSERT_EQ(run({"xdotool", "type", "--delay", "40", "b"}).status, 0);
  EXPECT_TRUE(eventually([&] { return w.text() == "ac aBcb"; })) << w.text();
}

TEST_F(TapTest, ModifiersAreFlagEventsAndNamedKeysCarryTheFlags) {
  auto w = front_entry("Orvel tap chord");
  start_tap([](const TapEvent&) { return TapVerdict::Pass; });
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+F5", "super+F6", "alt+F7"}).status, 0);
  ASSERT_TRUE(eventually([&] { return saw(TapEventType::KeyUp, platform::Key::F7); }));
  bool f5 = false, f6 = false, f7 = false, ctrl_down = false;
  for (const auto& e : seen()) {
    if (e.type == TapEventType::KeyDown && e.keycode == platform::Key::F5)
      f5 = e.flags == (platform::KeyFlags::Control | platform::KeyFlags::Shift);
    if (e.type == TapEventType::KeyDown && e.keycode == platform::Key::F6) f6 = e.flags == platform::KeyFlags::Command;
    if (e.type == TapEventType::KeyDown && e.keycode == platform::Key::F7)
      f7 = e.flags == platform::KeyFlags::Alternate;
    if (e.type == TapEventType::FlagsChanged && e.keycode == platform::Key::Control)
      ctrl_down |= e.flags == platform::KeyFlags::Control;
  }
  EXPECT_TRUE(f5);
  EXPECT_TRUE(f6);
  EXPECT_TRUE(f7);
  EXPECT_TRUE(ctrl_down);
  EXPECT_EQ(service_.modifier_flags_state(), platform::KeyFlags::NoFlags);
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

// Another program holds Alt+Space (without the lock variants): the tap's grab of
// it is refused and keeps none of its lock variants, the press is still seen and
// reaches that program, while Shift+Space is the tap's.
TEST_F(TapTest, AKeyHeldByAnotherProgramIsRefusedWholeAndStillSeen) {
  auto other = open_display();
  ASSERT_TRUE(other) << other.error();
  Display* d = other->get();
  Window root = DefaultRootWindow(d);
  KeyCode space = XKeysymToKeycode(d, XK_space);
  XGrabKey(d, space, Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
  ASSERT_EQ(take_error(d), 0);
  auto w = front_entry("Orvel tap contested");
  start_tap();
  TapGrab alt_space{.key = Key::Space, .modifiers = KeyFlags::Alternate};
  TapGrab shift_space{.key = Key::Space, .modifiers = KeyFlags::Shift};
  EXPECT_EQ(tap_->set_grabs({alt_space, shift_space}), std::vector<TapGrab>{alt_space});
  // Nothing of the refused grab is kept: its Caps Lock variant is free.
  XGrabKey(d, space, Mod1Mask | LockMask, root, False, GrabModeAsync, GrabModeAsync);
  EXPECT_EQ(take_error(d), 0);
  XUngrabKey(d, space, Mod1Mask | LockMask, root);
  ASSERT_EQ(run({"xdotool", "key", "--delay", "40", "alt+space", "shift+space", "x"}).status, 0);
  ASSERT_TRUE(eventually([&] { return w.text() == "x"; })) << w.text();
  int space_downs = 0;
  for (const auto& e : seen()) {
    if (e.type == TapEventType::KeyDown && e.keycode == Key::Space) ++space_downs;
  }
  EXPECT_EQ(space_downs, 2);
  XEvent event;
  bool delivered = eventually([&] {
    while (XPending(d) > 0) {
      XNextEvent(d, &event);
      if (event.type == KeyPress && event.xkey.keycode == space) return true;
    }
    return false;
  });
  EXPECT_TRUE(delivered);
  // Once the other program lets go, the same grab is the tap's.
  XUngrabKey(d, space, Mod1Mask, root);
  XSync(d, False);
  EXPECT_TRUE(tap_->set_grabs({alt_space, shift_space}).empty());
}

// What the tap grabs is exactly its grabs: another client binds any other
// chord after it, even on the same key, and is refused only the tap's own.
TEST_F(TapTest, AnotherClientBindsEveryChordTheTapDoesNotHold) {
  start_tap();
  ASSERT_TRUE(tap_->set_grabs({{.key = Key::Space, .modifiers = KeyFlags::Control | KeyFlags::Alternate},
                               {.key = Key::Escape, .any_modifiers = true}})
                  .empty());
  auto other = open_display();
  ASSERT_TRUE(other) << other.error();
  Display* d = other->get();
  Window root = DefaultRootWindow(d);
  struct Case {
    KeySym sym;
    unsigned int state;
    bool refused;
  };
  const Case cases[] = {
      {XK_t, ControlMask | Mod1Mask, false},
      {XK_space, ControlMask, false},
      {XK_space, ControlMask | Mod1Mask | ShiftMask, false},
      {XK_space, ControlMask | Mod1Mask, true},
      {XK_space, ControlMask | Mod1Mask | LockMask, true},
      {XK_space, ControlMask | Mod1Mask | Mod2Mask, true},
      {XK_Escape, ShiftMask, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(XKeysymToString(c.sym) + std::string(" state ") + std::to_string(c.state));
    KeyCode code = XKeysymToKeycode(d, c.sym);
    XGrabKey(d, code, c.state, root, False, GrabModeAsync, GrabModeAsync);
    EXPECT_EQ(take_error(d) == BadAccess, c.refused);
    XUngrabKey(d, code, c.state, root);
    XSync(d, False);
  }
  // Let go, Esc is free again.
  ASSERT_TRUE(tap_->set_grabs({}).empty());
  KeyCode esc = XKeysymToKeycode(d, XK_Escape);
  XGrabKey(d, esc, ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
  EXPECT_EQ(take_error(d), 0);
}

// Esc with any modifiers: where another client holds Shift+Esc, the tap takes
// Esc without modifiers (in every lock combination) and leaves that one alone.
TEST_F(TapTest, EscWithAnyModifiersFallsBackToPlainEsc) {
  auto other = open_display();
  ASSERT_TRUE(other) << other.error();
  Display* d = other->get();
  Window root = DefaultRootWindow(d);
  KeyCode esc = XKeysymToKeycode(d, XK_Escape);
  XGrabKey(d, esc, ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
  ASSERT_EQ(take_error(d), 0);
  start_tap();
  EXPECT_TRUE(tap_->set_grabs({{.key = Key::Escape, .any_modifiers = true}}).empty());
  auto third = open_display();
  ASSERT_TRUE(third) << third.error();
  for (unsigned int state : {0u, unsigned(LockMask), unsigned(Mod2Mask)}) {
    XGrabKey(third->get(), esc, state, DefaultRootWindow(third->get()), False, GrabModeAsync, GrabModeAsync);
    EXPECT_EQ(take_error(third->get()), BadAccess) << state;
  }
  // The other client's own grab stays its.
  XUngrabKey(d, esc, ShiftMask, root);
  XGrabKey(d, esc, ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
  EXPECT_EQ(take_error(d), 0);
}

// Grabbed side buttons reach no window; the tap sees them and the clicks.
TEST_F(TapTest, SideButtonsAndClicksAreSeen) {
  start_tap();
  ASSERT_TRUE(tap_->set_grabs({{.button = 3}, {.button = 4}}).empty());
  ASSERT_EQ(run({"xdotool", "mousemove", "50", "60", "click", "9", "click", "8", "click", "1"}).status, 0);
  ASSERT_TRUE(eventually([&] {
    auto list = seen();
    return std::any_of(list.begin(), list.end(),
                       [](const TapEvent& e) { return e.type == TapEventType::LeftMouseDown; });
  }));
  std::vector<std::pair<TapEventType, std::int64_t>> buttons;
  for (const auto& e : seen()) {
    if (e.type == TapEventType::OtherMouseDown || e.type == TapEventType::OtherMouseUp)
      buttons.emplace_back(e.type, e.button);
    if (e.type == TapEventType::LeftMouseDown) {
      EXPECT_EQ(e.x, 50);
      EXPECT_EQ(e.y, 60);
    }
  }
  std::vector<std::pair<TapEventType, std::int64_t>> want = {{TapEventType::OtherMouseDown, 4},
                                                             {TapEventType::OtherMouseUp, 4},
                                                             {TapEventType::OtherMouseDown, 3},
                                                             {TapEventType::OtherMouseUp, 3}};
  EXPECT_EQ(buttons, want);
}

// F13 to F24 are often missing from the keymap; xdotool maps a spare key code
// to one for its press, and the tap reads the key as mapped then.
TEST_F(TapTest, EveryFunctionKeyIsKnownByName) {
  start_tap();
  ASSERT_EQ(run({"xdotool", "key", "--delay", "30", "F1", "F12", "F13", "F20", "F21", "F24"}).status, 0);
  for (Key key : {Key::F1, Key::F12, Key::F13, Key::F20, Key::F21, Key::F24}) {
    SCOPED_TRACE(static_cast<int>(key));
    EXPECT_TRUE(eventually([&] { return saw(TapEventType::KeyDown, key) && saw(TapEventType::KeyUp, key); }));
  }
}

TEST_F(TapTest, DisabledTapTellsNothing) {
  auto w = front_entry("Orvel tap off");
  start_tap();
  tap_->set_enabled(false);
  ASSERT_EQ(run({"xdotool", "type", "--delay", "40", "abc"}).status, 0);
  EXPECT_TRUE(eventually([&] { return w.text() == "abc"; })) << w.text();
  EXPECT_TRUE(seen().empty());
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
