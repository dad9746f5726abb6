#include "bar/view.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"

namespace bar {
namespace {

// The baseline for the view tests: a visible bar at rest with nothing else set. The chord is given
// so that the JSON test has key labels to show.
ViewInputs idle() {
  ViewInputs in;
  in.hold_to_talk = "alt+space";
  return in;
}

// One row holds a full set of inputs and the four view fields expected from it.
struct KindCase {
  const char* name;
  ViewInputs in;
  const char* kind;
  const char* text;
  bool retry;
  bool free;
};

TEST(BarView, kind_text_and_buttons_follow_the_phase_then_status_then_visibility) {
  // Copies the baseline and applies one change, so a row states only how it differs from a bar at
  // rest. Being generic, it takes a different lambda in each row.
  auto with = [](auto change) {
    ViewInputs in = idle();
    change(in);
    return in;
  };
  // The rows pin the precedence: a running phase beats the relay status, an open menu beats a
  // notice, and a notice beats hover. Hiding the bar removes idle and menu, but not a phase, a
  // status or a notice. Retry depends on the error text: "No mic found" and the relay status offer
  // it, while hints that a retry would not help do not. The slow-thinking text appears at 4
  // seconds, not yet at 3.
  const KindCase cases[] = {
      {"idle", idle(), "idle", "", false, false},
      {"hidden_idle_is_none", with([](ViewInputs& i) { i.visible = false; }), "none", "", false, false},
      {"hover", with([](ViewInputs& i) { i.hover = true; }), "hover", "", false, false},
      {"menu_wins_over_hover", with([](ViewInputs& i) { i.hover = i.menu = true; }), "menu", "", false, false},
      {"hidden_menu_is_none", with([](ViewInputs& i) { i.menu = true, i.visible = false; }), "none", "", false, false},
      {"listening_hands_free", with([](ViewInputs& i) { i.phase = BarPhase::listening(true); }), "listening", "", false, true},
      {"listening_hidden_still_shows", with([](ViewInputs& i) { i.phase = BarPhase::listening(false), i.visible = false; }),
       "listening", "", false, false},
      {"thinking_first_seconds", with([](ViewInputs& i) { i.phase = BarPhase::thinking(), i.secs = 3; }), "thinking", "", false, false},
      {"thinking_slow", with([](ViewInputs& i) { i.phase = BarPhase::thinking(), i.secs = 4; }), "thinking",
       "Taking longer than usual\u2026", false, false},
      {"error_with_retry", with([](ViewInputs& i) { i.phase = BarPhase::error("No mic found"); }), "error", "No mic found", true, false},
      {"select_hint_no_retry", with([](ViewInputs& i) { i.phase = BarPhase::error("Select some text first"); }), "error",
       "Select some text first", false, false},
      {"switched_windows_no_retry",
       with([](ViewInputs& i) { i.phase = BarPhase::error("Not pasted: you switched windows. See History."); }), "error",
       "Not pasted: you switched windows. See History.", false, false},
      {"left_on_clipboard_no_retry",
       with([](ViewInputs& i) { i.phase = BarPhase::error("Copied. Press Ctrl+V to paste."); }), "error",
       "Copied. Press Ctrl+V to paste.", false, false},
      {"no_clipboard_no_retry", with([](ViewInputs& i) { i.phase = BarPhase::error("Orvel can't reach the clipboard here."); }),
       "error", "Orvel can't reach the clipboard here.", false, false},
      {"status_while_idle", with([](ViewInputs& i) { i.status = "Orvel's server is unreachable", i.visible = false; }), "error",
       "Orvel's server is unreachable", true, false},
      {"dictation_wins_over_status", with([](ViewInputs& i) { i.status = "x", i.phase = BarPhase::listening(false); }),
       "listening", "", false, false},
      {"note_over_hidden_bar", with([](ViewInputs& i) { i.note = BarNote{"Using Yeti Orb again", "mic"}, i.visible = false; }),
       "note", "Using Yeti Orb again", false, false},
      {"note_over_hover", with([](ViewInputs& i) { i.note = BarNote{"n", "mic"}, i.hover = true; }), "note", "n", false, false},
      {"menu_keeps_over_note", with([](ViewInputs& i) { i.note = BarNote{"n", "mic"}, i.menu = true; }), "menu", "", false, false},
      {"note_hidden_during_dictation", with([](ViewInputs& i) { i.note = BarNote{"n", "mic"}, i.phase = BarPhase::thinking(); }),
       "thinking", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BarView v = bar_view(c.in);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.retry, c.retry);
    EXPECT_EQ(v.free, c.free);
  }
}

TEST(BarView, backup_note_update_and_levels_go_only_with_their_kinds) {
  // The inputs pile up on purpose: hover stays set under the menu, and both stay set under
  // listening. A field missing from a later view was therefore dropped because of the kind, not
  // because its input was absent.
  ViewInputs in = idle();
  in.backup = true;
  in.update = "1.0.0";
  in.levels = std::vector<double>(12, 0.5);
  in.hover = true;
  BarView hover = bar_view(in);
  EXPECT_EQ(hover.note, std::optional<std::string>("Backup engine"));
  EXPECT_EQ(hover.update, std::nullopt);
  EXPECT_TRUE(hover.levels.empty());

  in.menu = true;
  BarView menu = bar_view(in);
  EXPECT_EQ(menu.update, std::optional<std::string>("1.0.0"));
  EXPECT_EQ(menu.note, std::optional<std::string>("Backup engine"));

  // Listening wins over the open menu, so the levels appear while the backup note and the update
  // go away.
  in.phase = BarPhase::listening(false);
  BarView live = bar_view(in);
  EXPECT_EQ(live.levels.size(), 12u);
  EXPECT_EQ(live.note, std::nullopt);
  EXPECT_EQ(live.update, std::nullopt);
}

TEST(BarView, json_keeps_the_key_order_and_writes_non_finite_levels_as_null) {
  ViewInputs in = idle();
  in.phase = BarPhase::listening(true);
  in.levels = {0.25, std::nan(""), 1.0};
  std::string json = bar_view_json(bar_view(in));
  EXPECT_EQ(
      json,
      R"({"kind":"listening","free":true,"text":"","retry":false,"signin":false,"note":null,"icon":"","verbatim":false,)"
      R"("miclevel":null,"flip":false,"subleft":false,"keys":["Alt","Space"],"esc":true,"update":null,"levels":[0.25,null,1.0]})");
}

TEST(BarKeyLabels, splits_at_every_plus_and_capitalises_each_piece) {
  struct Row {
    const char* chord;
    std::vector<std::string> labels;
  };
  // An empty piece gives an empty label instead of being skipped: "" yields one label and
  // "ctrl++a" yields three. "windows" is renamed to "Super", and only the first letter of a piece
  // changes case.
  const Row rows[] = {
      {"alt+space", {"Alt", "Space"}},
      {"ctrl+windows+space", {"Ctrl", "Super", "Space"}},
      {"", {""}},
      {"ctrl++a", {"Ctrl", "", "A"}},
      {"\u00dfx", {"SSx"}},  // full upper-casing can yield two characters
      {"\u00e9t\u00e9", {"\u00c9t\u00e9"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.chord);
    EXPECT_EQ(bar_key_labels(r.chord), r.labels);
  }
}

TEST(MeterLevels, maps_the_ring_to_twelve_heights_and_the_newest_to_sixteen_steps) {
  // Two samples come out as twelve heights, the missing ones being 0. Twenty samples are cut to
  // twelve, so the page gets a fixed number of bars either way.
  std::vector<double> few = meter_levels({0.04f, 1.0f});
  ASSERT_EQ(few.size(), 12u);
  EXPECT_NEAR(few[0], 0.5, 1e-6);
  EXPECT_DOUBLE_EQ(few[1], 1.0);
  EXPECT_DOUBLE_EQ(few[11], 0.0);
  EXPECT_EQ(meter_levels(std::vector<float>(20, 0.0f)).size(), 12u);

  // No sample gives nullopt, which differs from a silent 0. The last sample is the one that
  // counts, so {1.0, 0.0} reads 0, and a sample of 4.0 is held at the top step, 16.
  EXPECT_EQ(mic_level({}), std::nullopt);
  EXPECT_EQ(mic_level({1.0f, 0.0f}), 0);
  EXPECT_EQ(mic_level({0.04f}), 8);  // 0.5 * 16
  EXPECT_EQ(mic_level({4.0f}), 16);
}

}  // namespace
}  // namespace bar
