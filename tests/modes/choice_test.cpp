// The choice of mode over the whole argument list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/modes.h"

namespace {

using orvel::BarDemoOptions;
using orvel::Mode;
using orvel::ModeChoice;

// Two tables pin how an argument list becomes a mode and, from there, the flags of a trial run.
// Each row holds a full argument list that goes through orvel::choose_mode; the second test hands
// the result to orvel::try_flags along with the same list. The tests create none of the files the
// rows name, so a.wav is just a word here. This helper builds the expected choice for rows in
// which the mode alone matters and the other fields keep their defaults.
ModeChoice mode(Mode m) { return {.mode = m}; }

// Neighbouring rows mark the limits: --learn with one or three texts stays Normal and with exactly
// two becomes Learn, while --import-old and --signout put up with surplus words. The demo rows fix
// precedence: --bar-demo idle together with --hub-demo gives HubDemo and its 120 seconds, not the
// bar's 25, yet bar_demo stays filled in.
TEST(ModeChoice, picks_the_mode_the_arguments_fit) {
  struct Case {
    std::vector<std::string> args;
    // A field the row leaves out keeps its default, so the row also claims that show, empty, the
    // texts and the exit time were not set.
    ModeChoice expected;
  } cases[] = {
      {{"orvel"}, mode(Mode::Normal)},
      {{"orvel", "--import-old"}, mode(Mode::ImportOld)},
      {{"orvel", "--import-old", "/old", "extra"}, mode(Mode::ImportOld)},
      {{"orvel", "--signout", "ignored"}, mode(Mode::SignOut)},
      {{"orvel", "--test-edit"}, mode(Mode::TestEdit)},
      // Words that need a further argument fall through to a normal start without one.
      {{"orvel", "--check-manifest"}, mode(Mode::Normal)},
      {{"orvel", "--check-manifest", "latest.json"}, mode(Mode::CheckManifest)},
      {{"orvel", "--signin"}, mode(Mode::Normal)},
      {{"orvel", "--signin", "a@b.c", "123456"}, mode(Mode::SignIn)},
      {{"orvel", "--try"}, mode(Mode::Normal)},
      {{"orvel", "--try", "a.wav", "--stream"}, mode(Mode::Try)},
      {{"orvel", "--tidy", "in.txt", "--style", "formal"}, mode(Mode::Tidy)},
      {{"orvel", "--learn", "pasted"}, mode(Mode::Normal)},
      {{"orvel", "--learn", "pasted", "edited"}, mode(Mode::Learn)},
      {{"orvel", "--learn", "a", "b", "c"}, mode(Mode::Normal)},
      {{"orvel", "--retry", "-0"}, mode(Mode::Retry)},
      {{"orvel", "--retry"}, mode(Mode::Normal)},
      {{"orvel", "--retry", "1", "2"}, mode(Mode::Normal)},
      {{"orvel", "--context", "0x1F"}, mode(Mode::Context)},
      {{"orvel", "--hotkey", "hands-free"}, mode(Mode::Hotkey)},
      {{"orvel", "--hotkey"}, mode(Mode::Normal)},
      {{"orvel", "--hotkey", "hands-free", "again"}, mode(Mode::Normal)},
      // Only the first argument selects a test mode.
      {{"orvel", "--show", "--try", "a.wav"}, {.mode = Mode::Normal, .show = true}},
      {{"orvel", "--polish-demo", "hello", "--instruction", "shorter"},
       {.mode = Mode::PolishRewrite, .polish_text = "hello", .instruction = "shorter"}},
      {{"orvel", "--instruction", "shorter", "--polish-demo", "hello"},
       {.mode = Mode::PolishRewrite, .polish_text = "hello", .instruction = "shorter"}},
      // An option standing last has no value and counts as absent.
      {{"orvel", "--polish-demo", "hello", "--instruction"},
       {.mode = Mode::PolishDemo, .polish_text = "hello", .exit_after_s = 90}},
      {{"orvel", "--polish-demo"}, mode(Mode::Normal)},
      {{"orvel", "--bar-demo"}, mode(Mode::Normal)},
      {{"orvel", "--offscreen", "--bar-demo", "error", "--desk"},
       {.mode = Mode::BarDemo, .bar_demo = BarDemoOptions{"error", true, true}, .exit_after_s = 25}},
      // Demo options count in the program path's place too.
      {{"--bar-demo", "listening"},
       {.mode = Mode::BarDemo, .bar_demo = BarDemoOptions{"listening", false, false}, .exit_after_s = 25}},
      {{"orvel", "--bar-demo", "idle", "--polish-demo", "text"},
       {.mode = Mode::PolishDemo,
        .polish_text = "text",
        .bar_demo = BarDemoOptions{"idle", false, false},
        .exit_after_s = 90}},
      {{"orvel", "--hub-demo", "--empty"}, {.mode = Mode::HubDemo, .empty = true, .exit_after_s = 120}},
      {{"orvel", "--bar-demo", "idle", "--hub-demo"},
       {.mode = Mode::HubDemo, .bar_demo = BarDemoOptions{"idle", false, false}, .exit_after_s = 120}},
      {{"orvel", "--hub-demo", "--update-demo"}, mode(Mode::UpdateDemo)},
      {{"orvel", "--try", "a.wav", "--update-demo"}, mode(Mode::Try)},
      {{"orvel", "--fast", "--show"}, {.mode = Mode::Normal, .show = true}},
      {{"orvel", "--Show"}, mode(Mode::Normal)},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the joined arguments tell which one failed.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ModeChoice got = orvel::choose_mode(c.args);
    // Comparing names first makes a wrong mode readable in the failure; the whole-value check
    // after it covers the remaining fields.
    EXPECT_EQ(orvel::mode_name(got.mode), orvel::mode_name(c.expected.mode));
    EXPECT_EQ(got, c.expected);
  }
}

// fake_stall needs Try mode, --fail-stream and --stream together, in either order of the two
// options. Without --stream the second row stays false, and the --tidy row stays false although it
// has both. A bare --try falls back to Normal, so even try_mode is false.
TEST(ModeChoice, try_sets_its_flags_and_a_failed_stream_needs_the_stream) {
  struct Case {
    std::vector<std::string> args;
    bool try_mode;
    bool fake_stall;
  } cases[] = {
      {{"orvel", "--try", "a.wav"}, true, false},
      {{"orvel", "--try", "a.wav", "--fail-stream"}, true, false},
      {{"orvel", "--try", "a.wav", "--fail-stream", "--stream"}, true, true},
      {{"orvel", "--tidy", "--stream", "--fail-stream"}, false, false},
      {{"orvel", "--try"}, false, false},
  };
  for (const auto& c : cases) {
    // The trace shows the number of arguments: 3, 4, 5, 4 and 2 for the rows in order.
    SCOPED_TRACE(c.args.size());
    auto flags = orvel::try_flags(orvel::choose_mode(c.args), c.args);
    EXPECT_EQ(flags.try_mode, c.try_mode);
    EXPECT_EQ(flags.fake_stall, c.fake_stall);
  }
}

}  // namespace
