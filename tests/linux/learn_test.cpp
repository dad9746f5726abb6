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
  const std::string pasted = "Please send the weekly report to Jon before the meeting today.";
  // Said and cleaned alike, so the clean-up keeps it.
  support::StreamScript script;
  script.on_force_endpoint = {support::frames::turn(pasted, true)};
  road.relay.set_stream_script(script);
  road.relay.set_transcript(pasted);
  road.relay.set_llm_handler("tidy", [pasted](const support::HttpExchange&, const base::Json&) {
    return support::HttpAnswer::json({{"text", pasted}});
  });
  ASSERT_NO_FATAL_FAILURE(road.dictate());
  ASSERT_TRUE(eventually([&] { return road.editor.text() == "Dear team: " + pasted; }, 30s)) << road.editor.text();
  ASSERT_TRUE(eventually([] { return runtime::learn_watch().load(); }, 10s));

  // Select "Jon" (the ninth word: caret at its end, then shift+ctrl+Left) and type over it.
  std::vector<std::string> keys = {"xdotool", "key", "--delay", "50", "Home"};
  for (int i = 0; i < 9; ++i) keys.push_back("ctrl+Right");
  keys.push_back("shift+ctrl+Left");
  ASSERT_EQ(run(keys).status, 0);
  ASSERT_EQ(run({"xdotool", "type", "--delay", "50", "Marta"}).status, 0);
  EXPECT_TRUE(eventually([&] {
    return road.editor.text() == "Dear team: Please send the weekly report to Marta before the meeting today.";
  }, 10s)) << road.editor.text();
  ASSERT_TRUE(eventually([&] { return road.log().find("auto-learn: 1 word(s) added") != std::string::npos; }, 30s))
      << road.log();
  EXPECT_EQ(config::load_config().words, std::vector<std::string>{"Marta"});
}

}  // namespace
