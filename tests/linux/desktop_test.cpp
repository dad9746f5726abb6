// The X11 session: active window and process, activation, screens, pointer,
// key posting, with a GTK window and xdotool as the other side.

#include "platform/linux/desktop.h"

// clang-format off
// gtest before the X11 headers, whose macros clash with its names.
#include <gtest/gtest.h>
#include <X11/X.h>
#include <X11/keysym.h>
// clang-format on

#include <filesystem>
#include <fstream>
#include <map>

#include "base/process.h"
#include "clipboard/clipboard.h"
#include "desktop/desktop.h"
#include "focus/focus.h"
#include "gtk_window.h"
#include "history/history.h"
#include "platform/keys.h"
#include "platform/linux/clipboard.h"
#include "platform/linux/keymap.h"
#include "platform/sim/sim_desktop.h"
#include "platform/terminals.h"

namespace {

using namespace linux_test;
using namespace platform::linux_desktop;

// Checks the X11 desktop layer in two parts. The first needs no X server: it feeds tables of
// values to the conversions for monitors, keysyms, modifier states and terminal names, and
// compares results exactly. The second opens an X11Desktop on the running session and sets it
// against a GTK entry window in a child process, with xdotool moving the pointer or pressing keys.
// Those tests first wait for the child's window to become active, since window changes reach the
// desktop with a delay.
TEST(LinuxScreens, MonitorsBecomePointsUpFromTheFirstScreensBottom) {
  struct Row {
    const char* name;
    std::vector<PixelRect> monitors;
    std::optional<PixelRect> work;
    double scale;
    std::vector<platform::Screen> want;
  } rows[] = {
      {"one monitor, a 30 pixel panel on top",
       {{0, 0, 1920, 1080}},
       PixelRect{0, 30, 1920, 1050},
       1.0,
       {{{0, 0, 1920, 1080}, {0, 0, 1920, 1050}, 1.0}}},
      {"second monitor right of the first and lower, at scale 2",
       {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}},
       PixelRect{0, 0, 3200, 1080},
       2.0,
       {{{0, 0, 960, 540}, {0, 0, 960, 540}, 2.0}, {{960, 28, 640, 512}, {960, 28, 640, 512}, 2.0}}},
      {"primary monitor on the right",
       {{1280, 0, 1920, 1080}, {0, 0, 1280, 1024}},
       std::nullopt,
       1.0,
       {{{1280, 0, 1920, 1080}, {1280, 0, 1920, 1080}, 1.0}, {{0, 56, 1280, 1024}, {0, 56, 1280, 1024}, 1.0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Heights are counted up from the bottom of the first monitor, then divided by the scale. In
    // the second row the lower monitor starts at (1080 - 1024) / 2 = 28 and at x = 1920 / 2 = 960;
    // in the third, at scale 1, the left one starts at 1080 - 1024 = 56.
    auto got = screens_from_monitors(row.monitors, row.work, row.scale);
    // Fatal on purpose: with a different number of screens the loop would read past the end of the
    // shorter list.
    ASSERT_EQ(got.size(), row.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto &g = got[i], &w = row.want[i];
      EXPECT_EQ(std::tie(g.frame.x, g.frame.y, g.frame.width, g.frame.height),
                std::tie(w.frame.x, w.frame.y, w.frame.width, w.frame.height));
      // The visible frame is the part of the monitor inside the work area. A 30 pixel panel on top
      // leaves y at 1080 - (30 + 1050) = 0 and takes the height down to 1050.
      EXPECT_EQ(std::tie(g.visible_frame.x, g.visible_frame.y, g.visible_frame.width, g.visible_frame.height),
                std::tie(w.visible_frame.x, w.visible_frame.y, w.visible_frame.width, w.visible_frame.height));
      EXPECT_EQ(g.scale, w.scale);
    }
  }
  EXPECT_TRUE(screens_from_monitors({}, std::nullopt, 1.0).empty());
}

// Hands out a fixed list in place of a real server, so that the work area can be computed for any
// monitor layout.
class FixedScreens final : public platform::Screens {
 public:
  explicit FixedScreens(std::vector<platform::Screen> list) : list_(std::move(list)) {}
  std::vector<platform::Screen> screens() override { return list_; }
  std::optional<platform::Point> pointer_location() override { return std::nullopt; }

 private:
  std::vector<platform::Screen> list_;
};

// The work area the bar is placed in comes out in the X screen's pixels, also
// when the primary monitor is not at its origin.
TEST(LinuxScreens, WorkAreaLandsOnThePrimaryMonitorsPixels) {
  struct Row {
    const char* name;
    std::vector<PixelRect> monitors;
    PixelRect work;
    double scale;
    desktop::WorkArea want;
  } rows[] = {
      {"primary at the origin, panel on top", {{0, 0, 1920, 1080}}, {0, 30, 1920, 1050}, 1.0, {0, 30, 1920, 1080}},
      {"primary right of another, at scale 2",
       {{1280, 0, 1920, 1080}, {0, 0, 1280, 1024}},
       {0, 40, 3200, 1040},
       2.0,
       {1280, 40, 3200, 1080}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::set_screens(std::make_shared<FixedScreens>(screens_from_monitors(row.monitors, row.work, row.scale)));
    auto area = desktop::main_screen_work_area();
    EXPECT_EQ(std::tie(area.left, area.top, area.right, area.bottom),
              std::tie(row.want.left, row.want.top, row.want.right, row.want.bottom));
  }
  platform::set_screens(nullptr);
}

TEST(LinuxKeymap, KeysymsGiveVirtualKeyCodesAndBack) {
  struct Row {
    unsigned long keysym;
    int code;
  } rows[] = {{XK_a, 0},          {XK_A, 0},        {XK_v, 9},       {XK_c, 8},          {XK_z, 6},
              {XK_0, 29},         {XK_space, 49},   {XK_Return, 36}, {XK_KP_Enter, 76},  {XK_Tab, 48},
              {XK_BackSpace, 51}, {XK_Escape, 53},  {XK_F1, 122},    {XK_F13, 105},      {XK_Super_L, 55},
              {XK_Super_R, 54},   {XK_Shift_R, 60}, {XK_Alt_L, 58},  {XK_Control_R, 62}, {XK_Caps_Lock, 57},
              {XK_Prior, 116},    {XK_Up, 126},     {XK_minus, 27},  {XK_grave, 50},     {XK_Multi_key, 0xFFFF},
              {XK_KP_1, 0xFFFF}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keysym);
    auto key = static_cast<platform::Key>(row.code);
    EXPECT_EQ(key_for_keysym(row.keysym), key);
    if (key != platform::Key::Unknown && row.keysym != XK_A) {
      EXPECT_EQ(keysym_for_key(key), row.keysym);
    }
  }
  EXPECT_EQ(keysym_for_key(platform::Key::Unknown), std::nullopt);
  EXPECT_EQ(keysym_for_key(static_cast<platform::Key>(71)), std::nullopt);
}

TEST(LinuxKeymap, EveryKeyOfTheTableRoundTripsThroughItsKeysym) {
  // Covers the whole table, so a row whose keysym also belongs to another key would fail here.
  for (const auto& row : platform::kKeyRows) {
    SCOPED_TRACE(row.keysym);
    auto keysym = keysym_for_key(row.key);
    ASSERT_TRUE(keysym);
    EXPECT_EQ(key_for_keysym(*keysym), row.key);
  }
}

TEST(LinuxKeymap, OtherKeysymsOfAKeyReadAsItButPostAsItsOwn) {
  // Several keysyms may read as one key, but a key posts just one. Shift+Tab commonly arrives as
  // ISO_Left_Tab and reads as Tab, while posting Tab sends XK_Tab.
  struct Row {
    unsigned long keysym;
    platform::Key key;
    unsigned long posted;
  } rows[] = {{XK_ISO_Left_Tab, platform::Key::Tab, XK_Tab},
              {XK_ISO_Level3_Shift, platform::Key::RightOption, XK_Alt_R},
              {XK_Meta_L, platform::Key::Option, XK_Alt_L},
              {XK_Meta_R, platform::Key::RightOption, XK_Alt_R}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keysym);
    EXPECT_EQ(key_for_keysym(row.keysym), row.key);
    EXPECT_EQ(keysym_for_key(row.key), row.posted);
  }
}

TEST(LinuxKeymap, ModifierStatesAndKeysGiveFlagMasks) {
  using platform::KeyFlags;
  // Caps Lock and the Mod2 bit, commonly Num Lock, add no flag. If they did, a shortcut would stop
  // matching as soon as one of the locks was on.
  EXPECT_EQ(flags_for_x_state(ShiftMask | ControlMask | Mod1Mask | Mod4Mask | LockMask | Mod2Mask),
            KeyFlags::Shift | KeyFlags::Control | KeyFlags::Alternate | KeyFlags::Command);
  EXPECT_EQ(flags_for_x_state(Mod5Mask), KeyFlags::Alternate);
  EXPECT_EQ(flags_for_x_state(LockMask | Mod2Mask), KeyFlags::NoFlags);
  EXPECT_EQ(platform::modifier_flag(platform::Key::Command), KeyFlags::Command);
  EXPECT_EQ(platform::modifier_flag(platform::Key::RightControl), KeyFlags::Control);
  EXPECT_EQ(platform::modifier_flag(platform::Key::Space), KeyFlags::NoFlags);
  EXPECT_EQ(platform::modifier_flag(platform::Key::CapsLock), KeyFlags::NoFlags);
}

TEST(Terminals, ThisDesktopsTerminalsAreKnownByName) {
  EXPECT_TRUE(platform::is_terminal_app("gnome-terminal-server"));
  EXPECT_TRUE(platform::is_terminal_app("kitty"));
  EXPECT_FALSE(platform::is_terminal_app("firefox"));
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_X_SESSION();
    auto opened = X11Desktop::open();
    ASSERT_TRUE(opened) << opened.error();
    desktop_ = *opened;
  }
  // Waits until the window of the child is the active one.
  bool comes_to_front(const EntryWindow& w) {
    return eventually(
        [&] {
          auto front = desktop_->frontmost_application();
          return front && front->pid == w.child.pid();
        },
        std::chrono::seconds(15));
  }
  std::shared_ptr<X11Desktop> desktop_;
};

TEST_F(DesktopTest, TheActiveWindowGivesProcessNameAndTitle) {
  auto w = start_entry_window("Orvel front window");
  ASSERT_TRUE(comes_to_front(w));
  auto front = desktop_->frontmost_application();
  ASSERT_TRUE(front);
  // The application's name is that of the program, while the title comes from the window itself.
  EXPECT_EQ(front->localized_name, "linux_entry");
  EXPECT_EQ(desktop_->window_title_of(w.child.pid()), "Orvel front window");
  EXPECT_EQ(desktop_->window_title_of(1), std::nullopt);
}

// A history row names the GTK window's application as its desktop entry does,
// not by the program's file name; an application with no entry keeps its name.
TEST_F(DesktopTest, AHistoryRowNamesTheWindowsApplicationByItsDesktopName) {
  // The user's own entries (tests/support/with-services gives a scratch home);
  // they are read at the first look-up.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (!data_home || !*data_home) GTEST_SKIP() << "no scratch XDG_DATA_HOME (tests/support/with-services sets one)";
  const auto home = std::filesystem::path(data_home) / ("orvel-entries-" + std::to_string(getpid()));
  const auto file = std::filesystem::path(data_home) / "applications" / "org.orvel.TestNotes.desktop";
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream entry(file);
    // The desktop keeps no entry whose program it cannot find.
    entry << "[Desktop Entry]\nType=Application\nName=Test Notes\nExec=" << tool_path("linux_entry") << " --title %f\n";
  }
  auto w = start_entry_window("Orvel notes window");
  ASSERT_TRUE(comes_to_front(w));
  platform::set_workspace(desktop_);
  const auto name = desktop::frontmost_app().name;
  EXPECT_EQ(name, "linux_entry");

  const auto data = home / "data";
  std::filesystem::create_directories(data);
  auto db = history::open_history(data);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(history::history_insert(*db, name, "raw", 1.0, "Hello there.", ""));
  ASSERT_TRUE(history::history_insert(*db, "orvel-no-entry", "raw", 1.0, "Hi again.", ""));
  auto rows = history::history_search(*db, "", 0, 10);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  std::map<std::string, std::string> app_of;
  for (const auto& row : *rows) app_of[row.text] = row.app;
  EXPECT_EQ(app_of["Hello there."], "Test Notes");
  EXPECT_EQ(app_of["Hi again."], "Orvel-no-entry");
  EXPECT_EQ(focus::app_display_name(name), "Test Notes") << "the polish box's name too";
  platform::set_workspace(nullptr);
  std::filesystem::remove_all(home);
  std::filesystem::remove(file);
}

TEST_F(DesktopTest, ActivationByPidBringsTheWindowForward) {
  auto first = start_entry_window("Orvel first");
  ASSERT_TRUE(comes_to_front(first));
  auto second = start_entry_window("Orvel second");
  // The second window must be in front first. Otherwise the first could still be active and the
  // activation would prove nothing.
  ASSERT_TRUE(comes_to_front(second));
  EXPECT_TRUE(desktop_->activate(first.child.pid()));
  EXPECT_TRUE(comes_to_front(first));
  EXPECT_FALSE(desktop_->activate(0));
  EXPECT_FALSE(desktop_->activate(1));  // init has no window
}

TEST_F(DesktopTest, ScreensAndPointerFollowTheServer) {
  auto list = desktop_->screens();
  // The test expects a session with a single screen of 1280 by 800 at scale 1.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].frame.width, 1280);
  EXPECT_EQ(list[0].frame.height, 800);
  EXPECT_EQ(list[0].scale, 1.0);
  // A panel may take some of the height, so this is an upper bound.
  EXPECT_LE(list[0].visible_frame.height, 800);
  if (!have_program("xdotool")) GTEST_SKIP() << "xdotool missing";
  ASSERT_EQ(run({"xdotool", "mousemove", "100", "200"}).status, 0);
  auto pointer = desktop_->pointer_location();
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->x, 100);
  // The pointer counts down from the top, unlike the frames above: 200 stays 200 and does not
  // become 800 - 200 = 600.
  EXPECT_EQ(pointer->y, 200);
}

TEST_F(DesktopTest, SessionGrantsListeningAndPosting) {
  EXPECT_TRUE(desktop_->listen_event_access());
  EXPECT_TRUE(desktop_->request_post_event_access());
  EXPECT_EQ(desktop_->microphone_authorization(), 3);
}

TEST_F(DesktopTest, PasteTypesIntoTheFocusedGtkEntryAndRestoresTheClipboard) {
  if (!have_program("xclip")) GTEST_SKIP() << "xclip missing";
  auto clip = X11Clipboard::start();
  ASSERT_TRUE(clip) << clip.error();
  platform::install_sim_desktop();
  // Set after the simulated desktop, so that the clipboard, the frontmost application and the keys
  // in use here are the real ones.
  platform::set_pasteboard(*clip);
  platform::set_workspace(desktop_);
  platform::set_key_poster(desktop_);

  ASSERT_TRUE((*clip)->set_string(platform::kPlainTextType, "the person's text"));
  auto w = start_entry_window("Orvel paste target", {"--text", "before "});
  ASSERT_TRUE(comes_to_front(w));
  // Waits until the entry reports its starting text, so the End key below doesn't come too early.
  ASSERT_TRUE(eventually([&] { return w.text() == "before "; }));
  // The caret goes to the end, as a person would put it.
  ASSERT_EQ(run({"xdotool", "key", "End"}).status, 0);
  ASSERT_TRUE(clipboard::paste_text("pasted w\xc3\xb6rds", false));
  // The entry handles the keystroke in its own process, so the text may show up some time after
  // paste_text returns.
  EXPECT_TRUE(eventually([&] { return w.text() == "before pasted w\xc3\xb6rds"; })) << w.text();
  EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard"}).out, "the person's text");
  platform::set_pasteboard(nullptr);
}

}  // namespace
