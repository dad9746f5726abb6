/*
 * Tests for the bar state shared across the program: comparing phases, setting a phase or a note,
 * and wording device notices. The setters take a clock and stamp the time of a change, which is
 * what later expiry counts from. Because the state is global, a test that touches it calls reset()
 * first with its own clock.
 */
#include <gtest/gtest.h>

#include "bar_state/bar_state.h"

namespace bar {
namespace {

using namespace std::chrono_literals;

// Replaces the whole state while holding its lock and stamps it with the test's clock, so no time
// from an earlier clock remains. bar_menu_open lives outside BarState and needs its own reset.
void reset(base::Clock& clock) {
  auto s = bar_state_lock();
  *s = BarState{};
  s->phase_time = clock.now();
  bar_menu_open = false;
}

TEST(BarPhase, EqualityComparesOnlyTheKindsOwnPayload) {
  struct Row {
    const char* name;
    BarPhase a, b;
    bool equal;
  } rows[] = {
      {"idle", BarPhase::idle(), BarPhase::idle(), true},
      {"listening same flag", BarPhase::listening(true), BarPhase::listening(true), true},
      {"listening other flag", BarPhase::listening(true), BarPhase::listening(false), false},
      {"error same text", BarPhase::error("x"), BarPhase::error("x"), true},
      {"error other text", BarPhase::error("x"), BarPhase::error("y"), false},
      {"kinds differ", BarPhase::thinking(), BarPhase::idle(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.a == row.b, row.equal);
  }
}

TEST(BarSetPhase, SameErrorAgainKeepsItsTimeSoTheExpiryDoesNotRestart) {
  base::FakeClock clock;
  reset(clock);
  bar_set_phase(BarPhase::error("boom"), clock);
  // Copies the time out through a temporary, so the lock is released before the next setter is
  // called.
  auto first = bar_state_lock()->phase_time;
  clock.advance(5s);
  bar_set_phase(BarPhase::error("boom"), clock);
  EXPECT_EQ(bar_state_lock()->phase_time, first);
  // A different text counts as a new error and takes the current time, 5 s after the first.
  bar_set_phase(BarPhase::error("other"), clock);
  EXPECT_EQ(bar_state_lock()->phase_time, first + 5s);
  EXPECT_EQ(bar_state_lock()->phase.text, "other");
}

TEST(BarSetPhase, AnyPhaseButIdleClosesTheMenuEvenWhenUnchanged) {
  base::FakeClock clock;
  reset(clock);
  bar_set_phase(BarPhase::thinking(), clock);
  bar_menu_open = true;
  // The phase is the same as before, so this shows that closing the menu does not hinge on a
  // change of phase.
  bar_set_phase(BarPhase::thinking(), clock);
  EXPECT_FALSE(bar_menu_open);
  bar_menu_open = true;
  bar_set_phase(BarPhase::idle(), clock);
  EXPECT_TRUE(bar_menu_open);
}

TEST(BarNotes, DeviceNoticesNameTheWantedDeviceFirst) {
  EXPECT_EQ(device_note_text(audio::DeviceMissing{"Yeti Orb", "Laptop mic"}),
            (BarNote{"Yeti Orb unplugged \u00b7 using Laptop mic", "unplug"}));
  // A returned device is named alone, and when there is nothing to report the result is nullopt
  // rather than an empty note.
  EXPECT_EQ(device_note_text(audio::DeviceBack{"Yeti Orb"}), (BarNote{"Using Yeti Orb again", "mic"}));
  EXPECT_EQ(device_note_text(audio::NoDeviceNote{}), std::nullopt);
}

TEST(BarNotes, SetNoteStampsItAndReplacesTheEarlierOne) {
  base::FakeClock clock;
  reset(clock);
  bar_set_note(back_device_note("A"), clock);
  clock.advance(2s);
  bar_set_note(back_device_note("B"), clock);
  auto s = bar_state_lock();
  ASSERT_TRUE(s->note);
  EXPECT_EQ(s->note->text, "Using B again");
  EXPECT_EQ(s->note_time, clock.now());
}

}  // namespace
}  // namespace bar
