// One whole dictation on the X11 desktop: xdotool holds the hot key over a GTK
// entry, the speech plays into a simulated microphone, the fake relay answers,
// and the text arrives in the entry through the real clipboard and Ctrl+V,
// with the person's clipboard put back.

#include <gtest/gtest.h>

#include "x_road.h"

namespace {

using namespace std::chrono_literals;
using namespace linux_test;

TEST(LinuxDictation, HoldSpeakReleasePastesIntoTheEntryAndRestoresTheClipboard) {
  REQUIRE_X_SESSION();
  for (const char* tool : {"xdotool", "xclip", "espeak-ng"}) {
    if (!have_program(tool)) GTEST_SKIP() << tool << " missing";
  }
  XRoad road;
  ASSERT_NO_FATAL_FAILURE(road.start("Dear team: "));
  ASSERT_NO_FATAL_FAILURE(road.dictate());
  EXPECT_TRUE(eventually([&] { return road.editor.text() == "Dear team: Hello, world."; }, 30s)) << road.editor.text();
  EXPECT_TRUE(eventually([] { return run({"xclip", "-o", "-selection", "clipboard"}).out == "old clipboard"; }, 5s));
  // The controller logs the paste after it returns, which can be after the text shows.
  EXPECT_TRUE(eventually([&] { return road.log().find("pasted 13 chars") != std::string::npos; }, 10s)) << road.log();
}

}  // namespace
