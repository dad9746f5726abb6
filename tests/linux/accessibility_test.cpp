// The focused field through AT-SPI, read from a GTK entry on a private
// accessibility bus.

#include <gtest/gtest.h>

#include "base/process.h"
#include "desktop/desktop.h"
#include "focus/focus.h"
#include "gtk_window.h"
#include "platform/linux/atspi.h"
#include "platform/linux/desktop.h"
#include "platform/sim/sim_desktop.h"

namespace {

using namespace linux_test;
using namespace platform::linux_desktop;

// The session bus's accessibility switch, as the Help page's button turns it on.
TEST(AccessibilityBus, TheSwitchReadsOffThenOnAfterTheButton) {
  // True only when gdbus could be run and exited with 0, so a missing program and a refused call
  // both read as false.
  auto set = [](const char* value) {
    auto done = base::run_program({"gdbus", "call", "--session", "-d", "org.a11y.Bus", "-o", "/org/a11y/bus", "-m",
                                   "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled", value},
                                  {.capture_stdout = true, .timeout = std::chrono::seconds(10)});
    return done && done->exit_code == 0;
  };
  // Writing false first puts the switch in a known state, so the checks below do not depend on how
  // the session had it.
  if (!accessibility_bus_enabled() || !set("<false>")) GTEST_SKIP() << "no accessibility bus launcher on this bus";
  EXPECT_EQ(accessibility_bus_enabled(), false);
  EXPECT_TRUE(enable_accessibility_bus());
  EXPECT_EQ(accessibility_bus_enabled(), true);
  EXPECT_TRUE(enable_accessibility_bus()) << "switching on what is on is no failure";
}

TEST(Utf16Offsets, CharactersCountAsTheirUtf16Units) {
  // The emoji literal is split before "b" because a hex escape takes every hex digit that follows.
  // In that row two characters are one unit for "a" plus two for the emoji, so 3. The accented row
  // has five bytes but still three units.
  struct Row {
    const char* text;
    std::int64_t characters;
    std::int64_t units;
  } rows[] = {
      {"hello", 3, 3},
      {"a\xf0\x9f\x98\x80"
       "b",
       2, 3},  // the emoji takes two units
      {"\xc3\xa9t\xc3\xa9", 3, 3},
      {"abc", 10, 3},  // past the end: the end
      {"", 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(utf16_offset(row.text, row.characters), row.units);
  }
}

class AccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_X_SESSION();
    if (!have_program("xdotool")) GTEST_SKIP() << "xdotool missing";
    // The bus is up before any test starts its window. A fatal failure or a skip in SetUp keeps
    // the test body from running.
    ASSERT_TRUE(start_accessibility_bus()) << "the accessibility bus did not start";
    auto opened = X11Desktop::open();
    ASSERT_TRUE(opened) << opened.error();
    desktop_ = *opened;
    // The real workspace and accessibility are set after the simulated desktop, and both get the
    // same X11Desktop that the tests use directly.
    platform::install_sim_desktop();
    platform::set_workspace(desktop_);
    platform::set_accessibility(std::make_shared<AtspiAccessibility>(desktop_));
  }
  // Starts the window and waits until its entry is readable.
  EntryWindow focused_window(const std::string& title, std::vector<std::string> extra) {
    auto w = start_entry_window(title, std::move(extra));
    // EXPECT, not ASSERT, because gtest's fatal checks need a function returning void. A timeout
    // is recorded and the test goes on with the window.
    bool front = eventually([&] { return desktop::frontmost_pid() == w.child.pid(); }, std::chrono::seconds(15));
    EXPECT_TRUE(front);
    // Being in front does not mean the entry can be read yet, so this is a second wait. The
    // application element is looked up anew on each try.
    bool readable = eventually(
        [&] {
          auto ax = platform::accessibility();
          auto app = ax->application_element(w.child.pid());
          return ax->copy_attribute(app, platform::kAxFocusedUIElement).has_value();
        },
        std::chrono::seconds(15));
    EXPECT_TRUE(readable);
    return w;
  }
  std::shared_ptr<X11Desktop> desktop_;
};

TEST_F(AccessibilityTest, TheBusAnswersAndTheFrontWindowHasItsTitle) {
  EXPECT_TRUE(accessibility_bus_reachable());
  EXPECT_TRUE(desktop_->accessibility_trusted());
  auto w = focused_window("Orvel compose window", {"--text", "x"});
  auto front = desktop::frontmost_app();
  EXPECT_EQ(front.name, "linux_entry");
  EXPECT_EQ(front.title, "Orvel compose window");
}

TEST_F(AccessibilityTest, FieldContextFollowsCaretAndSelectionInUtf16Units) {
  // The text has 11 characters but 12 UTF-16 units. Three steps left from the end put the caret
  // after character 8, which is unit 9; taking 8 as units would cut the emoji in half.
  auto w = focused_window("Orvel context", {"--text", "hello w\xf0\x9f\x98\x80rld", "--name", "Subject"});
  struct Step {
    const char* name;
    std::vector<std::string> keys;
    std::string before, selected, after;
  } steps[] = {
      {"caret at the end", {"End"}, "hello w\xf0\x9f\x98\x80rld", "", ""},
      {"caret after the emoji", {"End", "Left", "Left", "Left"}, "hello w\xf0\x9f\x98\x80", "", "rld"},
      {"first word selected",
       {"Home", "shift+Right", "shift+Right", "shift+Right", "shift+Right", "shift+Right"},
       "",
       "hello",
       " w\xf0\x9f\x98\x80rld"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "20"};
    argv.insert(argv.end(), step.keys.begin(), step.keys.end());
    ASSERT_EQ(run(argv).status, 0);
    std::optional<focus::FieldContext> field;
    // The keys take effect in another process, so the field is read until it matches. The last
    // reading stays in field for the failure message.
    bool matched = eventually([&] {
      field = focus::read_focused_field(w.child.pid());
      return field && field->before == step.before && field->selected == step.selected && field->after == step.after;
    });
    // Stops here on an empty reading, since the message below dereferences it.
    ASSERT_TRUE(field);
    EXPECT_TRUE(matched) << field->before << "|" << field->selected << "|" << field->after;
  }
}

TEST_F(AccessibilityTest, SecretFieldsGiveNoContext) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"password entry", {"--password", "--text", "hunter2"}},
      {"one-time code placeholder", {"--placeholder", "Enter the one-time code"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = focused_window(std::string("Orvel secret ") + row.name, row.args);
    // focused_window has already waited for a readable focused element, so nullopt here means the
    // context is withheld, not late.
    EXPECT_EQ(focus::read_focused_field(w.child.pid()), std::nullopt);
  }
  // The same rule one layer down: the focused element is found and names its subrole, but its
  // value and selection are not given.
  auto w = focused_window("Orvel password", {"--password", "--text", "hunter2"});
  auto ax = platform::accessibility();
  auto field = ax->copy_attribute(ax->application_element(w.child.pid()), platform::kAxFocusedUIElement);
  ASSERT_TRUE(field);
  auto element = std::get<platform::AxElement>(*field);
  EXPECT_EQ(focus::ax_string_attribute(element, platform::kAxSubrole), "AXSecureTextField");
  EXPECT_EQ(ax->copy_attribute(element, platform::kAxValue), std::nullopt);
  EXPECT_EQ(ax->copy_attribute(element, platform::kAxSelectedTextRange), std::nullopt);
}

TEST_F(AccessibilityTest, NoProcessGivesNoElement) {
  EXPECT_EQ(platform::accessibility()->application_element(0), nullptr);
  // This number is above the highest pid Linux can give out, so it can't match a running process.
  EXPECT_EQ(platform::accessibility()->application_element(99999999), nullptr);
  EXPECT_EQ(focus::read_focused_field(99999999), std::nullopt);
}

}  // namespace
