/*
 * Checks the two halves of choosing a shortcut: turning key names into chord text and back, and
 * recording the keys a person presses. The recorder tests pass in their own time, so the
 * sixty-second limit is reached without waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotkeys/shortcut.h"

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// Keys that are not modifiers keep their given order after the modifiers. Duplicates go after
// normalising, so "a" and "A" make one; "Right Option" becomes option, which does not rank as a
// modifier and stays behind p.
TEST(ChordText, FormatPutsModifiersFirstInCanonicalOrder) {
  struct Row {
    Strings pieces;
    const char* want;
  };
  const Row rows[] = {
      {{"Space", "Alt"}, "alt+space"},
      {{"Windows", "Ctrl", "Space"}, "ctrl+windows+space"},
      {{"x", "Escape", "shift"}, "shift+x+esc"},
      {{"a", "A", " ", ""}, "a"},
      {{"Left Alt", "p", "Right Option"}, "alt+p+option"},
      {{}, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(hotkeys::format_chord(r.pieces), r.want);
}

TEST(ChordText, SplitTrimsDropsEmptyPiecesAndKeepsCase) {
  EXPECT_EQ(hotkeys::split_chord_keys("Space + Alt"), (Strings{"Space", "Alt"}));
  EXPECT_EQ(hotkeys::split_chord_keys("a++B"), (Strings{"a", "B"}));
  EXPECT_EQ(hotkeys::split_chord_keys("+"), Strings{});
  EXPECT_EQ(hotkeys::split_chord_keys(""), Strings{});
}

struct Capture : ::testing::Test {
  base::MonoTime t0 = base::MonoTime(std::chrono::hours(1));
  std::optional<hotkeys::ShortcutCapture> cap = hotkeys::ShortcutCapture{.started = t0};
  bool feed(const char* event, base::Duration at = {}) {
    // The time is an offset from the opening, so 60s means exactly sixty seconds after it.
    return hotkeys::capture_key_in(cap, event + 1, event[0] == '+', t0 + at);
  }
};

TEST_F(Capture, RecordsAChordInPressOrderUntilEveryKeyIsReleased) {
  // The second "+p" is a key repeat: taken, but not recorded again.
  for (auto e : {"+ctrl", "+alt", "+p", "+p", "-p", "-alt"}) EXPECT_TRUE(feed(e)) << e;
  EXPECT_EQ(cap->keys, (Strings{"ctrl", "alt", "p"}));
  EXPECT_FALSE(cap->done);
  EXPECT_TRUE(feed("-ctrl"));
  EXPECT_TRUE(cap->done);
  // The next press starts a new chord.
  EXPECT_TRUE(feed("+f5"));
  EXPECT_EQ(cap->keys, Strings{"f5"});
  EXPECT_FALSE(cap->done);
}

TEST_F(Capture, EscCancelsAndIsNotRecorded) {
  feed("+alt");
  EXPECT_TRUE(feed("+esc"));
  EXPECT_TRUE(cap->cancelled);
  EXPECT_EQ(cap->keys, Strings{"alt"});
}

TEST_F(Capture, ClosesAtTheFirstEventSixtySecondsAfterOpening) {
  EXPECT_TRUE(feed("+alt", 59s));
  // The limit is inclusive: 59s is still taken, while at 60s the event passes and the capture is
  // gone.
  EXPECT_FALSE(feed("-alt", 60s));
  EXPECT_FALSE(cap.has_value());
}

TEST_F(Capture, TakesNothingWhenNoneIsOpen) {
  cap.reset();
  EXPECT_FALSE(feed("+alt"));
}

TEST(CaptureCommands, OpenCaptureTakesKeysAndClosedOneLetsThemThrough) {
  hotkeys::shortcut_capture(true);
  EXPECT_TRUE(hotkeys::capture_key("alt", true));
  hotkeys::shortcut_capture(false);
  EXPECT_FALSE(hotkeys::capture_key("alt", false));
}

}  // namespace
