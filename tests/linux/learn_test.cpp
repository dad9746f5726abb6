// Auto-learn on the X11 desktop: after the paste into the GTK entry, xdotool
// selects a word and types another. The XInput2 tap reports those keys as the
// person's typing, AT-SPI reads the entry, and the new word is learned.

#include <gtest/gtest.h>

#include "config/config.h"
#include "runtime/jobs.h"
#include "x_road.h"

namespace {

using namespace std::chrono_literals;
using namespace linux_test;

TEST(LinuxLearn, ARetypedWordInTheEntryIsLearned) {
  REQUIRE_X_SESSION();
  for (const char* tool : {"xdotool", "xclip", "espeak-ng"}) {
    if (!have_program(tool)) GTEST_SKIP() << tool << " missing";
  }
  // The slot is filled once per process; ctest gives each test its own.
  if (runtime::learn_sender().get()) GTEST_SKIP() << "auto-learn already started in this process";
  XRoad road;
  ASSERT_NO_FATAL_FAILURE(road.start("Dear team: "));
  ASSERT_NO_FATAL_FAILURE(road.dictate());
  ASSERT_TRUE(eventually([&] { return road.editor.text() == "Dear team: Hello, world."; }, 30s)) << road.editor.text();
  ASSERT_TRUE(eventually([] { return runtime::learn_watch().load(); }, 10s));

  // Select "world" (caret before the final full stop, shift+ctrl+left) and type over it.
  ASSERT_EQ(run({"xdotool", "key", "--delay", "50", "End", "Left", "shift+ctrl+Left"}).status, 0);
  ASSERT_EQ(run({"xdotool", "type", "--delay", "50", "Marta"}).status, 0);
  EXPECT_TRUE(eventually([&] { return road.editor.text() == "Dear team: Hello, Marta."; }, 10s)) << road.editor.text();
  ASSERT_TRUE(eventually([&] { return road.log().find("auto-learn: 1 word(s) added") != std::string::npos; }, 30s))
      << road.log();
  EXPECT_EQ(config::load_config().words, std::vector<std::string>{"Marta"});
}

}  // namespace
