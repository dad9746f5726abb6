// The hot keys behind the real X11 tap, with real X clients: the chords are
// Orvel's and nothing else is, a stalled Orvel holds up no key, typing brings
// no focus change, Esc is Orvel's only while a dictation runs, and a chord
// another program holds is reported until that program lets it go.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "bar_state/bar_state.h"
#include "base/channel.h"
#include "base/file.h"
#include "gtk_window.h"
#include "hotkeys/hotkeys.h"
#include "hotkeys/shortcut.h"
#include "platform/linux/desktop.h"
#include "platform/linux/event_tap.h"
#include "platform/linux/x11.h"
#include "runtime/shortcut_status.h"

// After gtest: its headers do not survive the X11 macros (None, Bool).
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using namespace linux_test;
using namespace platform::linux_desktop;
using runtime::HotkeyAction;

// A plain X window of another client that holds the focus and counts what reaches it.
class FocusedWindow {
 public:
  FocusedWindow() {
    auto opened = open_display();
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return;
    display_ = std::move(*opened);
    Display* d = display_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
    XSelectInput(d, window_, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
    XMapRaised(d, window_);
    XSync(d, False);
    // The window manager maps and focuses it in its own time (one just started
    // may drop the first request); then it is ours.
    focused_ = eventually(
        [&] {
          read();
          if (!mapped_) XMapRaised(d, window_);
          XSetInputFocus(d, window_, RevertToParent, CurrentTime);
          take_error(d);
          Window focus = None;
          int revert = 0;
          XGetInputFocus(d, &focus, &revert);
          last_focus_ = focus;
          return mapped_ && focus == window_;
        },
        15s);
    EXPECT_TRUE(focused_) << "mapped " << mapped_ << " focus " << last_focus_ << " window " << window_;
    read();
    presses_.clear();
    states_.clear();
    focus_changes_ = 0;
  }
  bool focused() const { return focused_; }
  // Presses of keys but modifiers that reached the window, as keysyms, in order.
  std::vector<KeySym> presses() {
    read();
    return presses_;
  }
  // Focus changes a grab brought the window (FocusOut and FocusIn each count).
  int focus_changes() {
    read();
    return focus_changes_;
  }
  // The modifier state (Shift, Ctrl, Alt, Super) of each of those presses.
  std::vector<unsigned int> states() {
    read();
    return states_;
  }

 private:
  void read() {
    Display* d = display_.get();
    while (d && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify) mapped_ = true;
      // A grab's focus change; the window manager's own (NotifyNormal) are not counted.
      bool by_grab = e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyUngrab;
      if ((e.type == FocusIn || e.type == FocusOut) && by_grab) ++focus_changes_;
      if (e.type != KeyPress) continue;
      KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(e.xkey.keycode), 0, 0);
      if (IsModifierKey(sym)) continue;
      presses_.push_back(sym);
      states_.push_back(e.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask));
    }
  }

  DisplayPtr display_;
  Window window_ = None;
  bool mapped_ = false;
  Window last_focus_ = None;
  bool focused_ = false;
  std::vector<KeySym> presses_;
  std::vector<unsigned int> states_;
  int focus_changes_ = 0;
};

// Another client's grab of a key with exactly these modifiers; 0 when it got it.
int grab_error(Display* d, KeySym sym, unsigned int state) {
  KeyCode code = XKeysymToKeycode(d, sym);
  XGrabKey(d, code, state, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  int error = take_error(d);
  if (error == 0) {
    XUngrabKey(d, code, state, DefaultRootWindow(d));
    XSync(d, False);
  }
  return error;
}

class HotKeysX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_X_SESSION();
    if (!have_program("xdotool")) GTEST_SKIP() << "xdotool missing";
    dir_ = std::filesystem::temp_directory_path() / ("orvel-hotkeys-x11-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("VESK_DATA_DIR", dir_.c_str(), 1);
    auto other = open_display();
    ASSERT_TRUE(other) << other.error();
    other_ = std::move(*other);
    platform::set_event_tap_service(std::make_shared<X11EventTapService>());
    bar::bar_set_phase(bar::BarPhase::idle());
  }

  // Fills the hot-key state with the texts and starts the tap thread; ready once
  // the hold chord is Orvel's (another client is refused it).
  void start(const hotkeys::ShortcutTexts& texts, KeySym hold_key, unsigned int hold_state) {
    hotkeys::keys_on() = true;
    auto [tx, rx] = base::channel<HotkeyAction>();
    rx_.emplace(std::move(rx));
    hotkeys::fill_hook_state(tx, hotkeys::chords_from_texts(texts));
    hotkeys::set_shortcut_texts(texts);
    tap_ = std::jthread([](std::stop_token stop) { hotkeys::event_tap_thread(stop, base::system_clock()); });
    ASSERT_TRUE(eventually([&] { return grab_error(other_.get(), hold_key, hold_state) == BadAccess; }, 15s));
  }

  void TearDown() override {
    hotkeys::shortcut_capture(false);
    tap_ = {};
    hotkeys::clear_hook_state();
    platform::set_event_tap_service(nullptr);
    other_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::optional<HotkeyAction> next_action(std::chrono::milliseconds within = 5s) {
    auto got = rx_->recv_for(within);
    if (!got) return std::nullopt;
    return *got.value;
  }
  void no_action_left() {
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(rx_->try_recv());
  }
  std::string log() const { return base::read_file(dir_ / "vesk.log").value_or(""); }

  std::filesystem::path dir_;
  DisplayPtr other_;
  std::optional<base::Receiver<HotkeyAction>> rx_;
  std::jthread tap_;
};

const hotkeys::ShortcutTexts kDefaults{"ctrl+alt+space", "mouse4",     "ctrl+windows+space",
                                       "ctrl+alt+v",     "ctrl+alt+c", "ctrl+alt+p"};
constexpr unsigned int kCtrlAlt = ControlMask | Mod1Mask;

// A client that binds Ctrl+Alt+T after Orvel started gets it; keys typed into a
// focused window arrive with no focus change, also while Orvel is stalled.
TEST_F(HotKeysX11, OrvelStandsInNoOtherClientsWay) {
  ASSERT_NO_FATAL_FAILURE(start(kDefaults, XK_space, kCtrlAlt));
  EXPECT_EQ(grab_error(other_.get(), XK_t, kCtrlAlt), 0);
  EXPECT_EQ(grab_error(other_.get(), XK_a, AnyModifier), 0);
  FocusedWindow window;
  ASSERT_TRUE(window.focused());
  ASSERT_EQ(run({"xdotool", "type", "--delay", "30", "abc"}).status, 0);
  EXPECT_TRUE(eventually([&] { return window.presses() == std::vector<KeySym>{XK_a, XK_b, XK_c}; }));
  EXPECT_EQ(window.focus_changes(), 0);
  {
    // A tap thread stuck in its callback (the hot-key state's lock is held here).
    std::lock_guard stall(hotkeys::hook_state_mutex());
    ASSERT_EQ(run({"xdotool", "type", "--delay", "30", "xyz"}).status, 0);
    EXPECT_TRUE(eventually([&] { return window.presses().size() == 6; }, 2s));
  }
  EXPECT_EQ(window.presses(), (std::vector<KeySym>{XK_a, XK_b, XK_c, XK_x, XK_y, XK_z}));
  EXPECT_EQ(window.focus_changes(), 0);
}

// Holding the hold chord starts and letting go stops a dictation, and none of
// its presses reaches the focused entry; the keys around it do.
TEST_F(HotKeysX11, TheHoldChordStartsAndStopsSwallowed) {
  auto w = start_entry_window("Orvel hold chord");
  ASSERT_NO_FATAL_FAILURE(start(kDefaults, XK_space, kCtrlAlt));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(w.out) && input_focus_in(w.child.pid()); }, 15s));
  ASSERT_EQ(run({"xdotool", "type", "--delay", "40", "x"}).status, 0);
  ASSERT_TRUE(eventually([&] { return w.text() == "x"; })) << w.text();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(run({"xdotool", "keydown", "--delay", "40", "ctrl", "alt", "space"}).status, 0);
    EXPECT_EQ(next_action(), HotkeyAction::Start);
    // The key repeat of a held chord goes to Orvel too.
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(run({"xdotool", "keyup", "--delay", "40", "space", "alt", "ctrl"}).status, 0);
    EXPECT_EQ(next_action(), HotkeyAction::Stop);
  }
  ASSERT_EQ(run({"xdotool", "type", "--delay", "40", "y"}).status, 0);
  EXPECT_TRUE(eventually([&] { return w.text() == "xy"; })) << w.text();
  no_action_left();
}

// A chord typed in one go (every press and release within milliseconds)
// leaves nothing held: holding the hold chord right after starts a dictation.
TEST_F(HotKeysX11, AFastChordLeavesNoKeyHeldForTheNextChord) {
  hotkeys::ShortcutTexts texts{"ctrl+alt+space", "", "ctrl+windows+space", "shift+alt+z", "shift+alt+x", "ctrl+alt+p"};
  ASSERT_NO_FATAL_FAILURE(start(texts, XK_space, kCtrlAlt));
  for (const char* chord : {"shift+alt+z", "shift+alt+x", "ctrl+alt+p", "shift+super+q", "ctrl+shift+alt+z"}) {
    SCOPED_TRACE(chord);
    ASSERT_EQ(run({"xdotool", "key", chord}).status, 0);
    std::this_thread::sleep_for(150ms);
    while (rx_->try_recv()) {
    }
    ASSERT_EQ(run({"xdotool", "keydown", "--delay", "30", "ctrl", "alt", "space"}).status, 0);
    auto start = next_action(3s);
    ASSERT_EQ(run({"xdotool", "keyup", "--delay", "30", "space", "alt", "ctrl"}).status, 0);
    EXPECT_EQ(start, HotkeyAction::Start);
    EXPECT_EQ(next_action(3s), HotkeyAction::Stop);
  }
}

// Esc reaches the application while no dictation runs, cancels a hands-free
// one without reaching it, and reaches it again afterwards.
TEST_F(HotKeysX11, EscIsOrvelsOnlyWhileADictationRuns) {
  ASSERT_NO_FATAL_FAILURE(start(kDefaults, XK_space, kCtrlAlt));
  FocusedWindow window;
  ASSERT_TRUE(window.focused());
  ASSERT_EQ(run({"xdotool", "key", "Escape"}).status, 0);
  EXPECT_TRUE(eventually([&] { return window.presses() == std::vector<KeySym>{XK_Escape}; }));
  ASSERT_EQ(run({"xdotool", "key", "ctrl+super+space"}).status, 0);
  EXPECT_EQ(next_action(), HotkeyAction::Start);
  EXPECT_TRUE(eventually([&] { return grab_error(other_.get(), XK_Escape, 0) == BadAccess; }));
  ASSERT_EQ(run({"xdotool", "key", "shift+Escape"}).status, 0);
  EXPECT_EQ(next_action(), HotkeyAction::Cancel);
  EXPECT_TRUE(eventually([&] { return grab_error(other_.get(), XK_Escape, 0) == 0; }));
  ASSERT_EQ(run({"xdotool", "key", "Escape"}).status, 0);
  EXPECT_TRUE(eventually([&] { return window.presses().size() == 2; }));
  EXPECT_EQ(window.presses(), (std::vector<KeySym>{XK_Escape, XK_Escape}));
  no_action_left();
}

// While a shortcut capture is open, the chords' keys are not grabbed (they reach
// the capture's page) and start nothing; closing it gives them back to Orvel.
// Switched off or at the tap's end, Orvel holds no key.
TEST_F(HotKeysX11, ACaptureTakesTheChordsKeysOnlyWhileOpen) {
  ASSERT_NO_FATAL_FAILURE(start(kDefaults, XK_space, kCtrlAlt));
  FocusedWindow window;
  ASSERT_TRUE(window.focused());
  hotkeys::shortcut_capture(true);
  EXPECT_EQ(grab_error(other_.get(), XK_space, kCtrlAlt), 0);
  ASSERT_EQ(run({"xdotool", "key", "--delay", "40", "ctrl+alt+space", "ctrl+shift+F8"}).status, 0);
  EXPECT_TRUE(eventually([&] { return window.presses().size() == 2; }));
  EXPECT_TRUE(eventually([&] {
    auto c = hotkeys::copy_capture();
    return c && c->done && hotkeys::format_chord(c->keys) == "ctrl+shift+f8";
  }));
  EXPECT_EQ(window.focus_changes(), 0);
  no_action_left();
  hotkeys::shortcut_capture(false);
  EXPECT_EQ(grab_error(other_.get(), XK_space, kCtrlAlt), BadAccess);
  // Switched off (another dictation program runs), then at the tap's end: let go.
  hotkeys::apply_keys_on(false);
  EXPECT_EQ(grab_error(other_.get(), XK_space, kCtrlAlt), 0);
  hotkeys::apply_keys_on(true);
  EXPECT_EQ(grab_error(other_.get(), XK_space, kCtrlAlt), BadAccess);
  tap_ = {};
  EXPECT_EQ(grab_error(other_.get(), XK_space, kCtrlAlt), 0);
}

// Another client holds Ctrl+Alt+P before Orvel starts: the chord is taken (log,
// bar, Settings row) and starts nothing; once that client lets go, the bar's
// retry makes it Orvel's and the status goes.
TEST_F(HotKeysX11, ATakenChordIsReportedUntilTheOtherProgramLetsGo) {
  Display* d = other_.get();
  KeyCode p = XKeysymToKeycode(d, XK_p);
  XGrabKey(d, p, kCtrlAlt, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  ASSERT_EQ(take_error(d), 0);
  ASSERT_NO_FATAL_FAILURE(start(kDefaults, XK_space, kCtrlAlt));
  const std::string status = "Ctrl+Alt+P is taken by another program: choose another key in Settings";
  EXPECT_TRUE(eventually([&] { return bar::bar_state_lock()->status == status; }));
  auto row = runtime::shortcut_status("polish");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->word, "taken");
  EXPECT_FALSE(runtime::shortcut_status("hold_to_talk"));
  EXPECT_NE(log().find("hooks: ctrl+alt+p (polish) is taken by another program"), std::string::npos) << log();
  // Its Caps Lock variant is not kept half-grabbed.
  EXPECT_EQ(grab_error(d, XK_p, kCtrlAlt | LockMask), 0);
  ASSERT_EQ(run({"xdotool", "key", "ctrl+alt+p"}).status, 0);
  no_action_left();

  XUngrabKey(d, p, kCtrlAlt, DefaultRootWindow(d));
  XSync(d, False);
  hotkeys::retry_taken_keys();
  EXPECT_FALSE(runtime::shortcut_status("polish"));
  EXPECT_FALSE(bar::bar_state_lock()->status);
  EXPECT_NE(log().find("hooks: ctrl+alt+p (polish) is no longer taken"), std::string::npos) << log();
  ASSERT_EQ(run({"xdotool", "key", "ctrl+alt+p"}).status, 0);
  EXPECT_EQ(next_action(), HotkeyAction::Polish);
}

// The paste keystroke arrives as exactly Ctrl+V whatever modifiers the person
// still holds (the hot key's, say); they are held again afterwards.
TEST(PasteKeystroke, HeldModifiersAreLetGoAroundIt) {
  REQUIRE_X_SESSION();
  if (!have_program("xdotool")) GTEST_SKIP() << "xdotool missing";
  auto opened = X11Desktop::open();
  ASSERT_TRUE(opened) << opened.error();
  auto desktop = *opened;
  auto probe = open_display();
  ASSERT_TRUE(probe) << probe.error();
  auto is_down = [&](KeySym sym) {
    char keys[32] = {};
    XQueryKeymap(probe->get(), keys);
    KeyCode code = XKeysymToKeycode(probe->get(), sym);
    return (keys[code / 8] & (1 << (code % 8))) != 0;
  };
  struct Row {
    std::vector<std::string> held;  // xdotool names
    std::vector<KeySym> syms;
  };
  const Row rows[] = {
      {{}, {}},
      {{"shift"}, {XK_Shift_L}},
      {{"alt"}, {XK_Alt_L}},
      {{"shift", "alt"}, {XK_Shift_L, XK_Alt_L}},
      {{"ctrl", "alt"}, {XK_Control_L, XK_Alt_L}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.held.empty() ? "nothing held"
                                  : row.held.front() + (row.held.size() > 1 ? "+" + row.held.back() : ""));
    FocusedWindow window;
    ASSERT_TRUE(window.focused());
    std::vector<std::string> down = {"xdotool", "keydown"}, up = {"xdotool", "keyup"};
    down.insert(down.end(), row.held.begin(), row.held.end());
    up.insert(up.end(), row.held.rbegin(), row.held.rend());
    if (!row.held.empty()) {
      ASSERT_EQ(run(down).status, 0);
    }
    platform::KeyEvent paste{platform::KeyEventType::KeyDown, platform::Key::V, platform::KeyFlags::Command, 0, 77};
    desktop->post(paste);
    paste.type = platform::KeyEventType::KeyUp;
    desktop->post(paste);
    EXPECT_TRUE(eventually([&] { return !window.presses().empty(); }));
    std::this_thread::sleep_for(100ms);  // nothing else comes
    EXPECT_EQ(window.presses(), std::vector<KeySym>{XK_v});
    EXPECT_EQ(window.states(), std::vector<unsigned int>{ControlMask});
    for (KeySym sym : row.syms) EXPECT_TRUE(is_down(sym)) << XKeysymToString(sym) << " is held again";
    if (!row.held.empty()) {
      ASSERT_EQ(run(up).status, 0);
    }
    EXPECT_TRUE(eventually([&] { return !is_down(XK_Control_L) && !is_down(XK_Shift_L) && !is_down(XK_Alt_L); }));
  }
}

}  // namespace
