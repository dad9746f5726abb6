/*
 * Checks how an anchor point becomes a window rectangle: a monitor is chosen, the anchor is
 * clamped to its margins, and the window is laid out around it, above or below. The first tests do
 * this with plain numbers. The later ones use a fake window, where the same results must show up
 * as a position, a published rectangle or a cursor hit. Margins and window size grow with the
 * monitor's scale.
 */
#include <gtest/gtest.h>

#include <limits>

#include "bar/placement.h"
#include "bar_fixture.h"
#include "webshell/fake.h"

namespace bar {
namespace {

// The first value is the scale. The area starts at the origin, which keeps the expected numbers
// below easy to work out.
const Monitor kArea{1.0, 0, 0, 1440, 900};

TEST(BarPlacement, clamps_the_anchor_into_the_work_area) {
  struct Row {
    const char* name;
    Monitor m;
    Anchor in, out;
  };
  // The anchor stays 200 from the sides and 14 from top and bottom, times the scale, so scale 2
  // gives 400 and 28. In an area 20 high the limits cross (14 and 20 - 14 = 6), and the lower
  // limit of 14 wins.
  const Row rows[] = {
      {"inside_stays", kArea, {700, 500}, {700, 500}},
      {"left_edge_keeps_200", kArea, {10, 500}, {200, 500}},
      {"right_edge_keeps_200", kArea, {1439, 500}, {1240, 500}},
      {"top_keeps_14", kArea, {700, 0}, {700, 14}},
      {"bottom_keeps_14", kArea, {700, 900}, {700, 886}},
      {"scale_two_doubles_margins", {2.0, 0, 0, 2880, 1800}, {0, 0}, {400, 28}},
      {"narrow_goes_to_centre", {1.0, 100, 0, 500, 900}, {120, 50}, {300, 50}},
      {"short_area_keeps_lo", {1.0, 0, 0, 1440, 20}, {700, 0}, {700, 14}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(bar_placement(r.in, r.m), r.out);
  }
}

TEST(NearestMonitor, takes_the_smallest_distance_and_the_first_on_a_tie) {
  std::vector<Monitor> ms = {{1.0, 0, 0, 100, 100}, {2.0, 200, 0, 300, 100}};
  EXPECT_EQ(nearest_monitor(ms, {250, 50})->scale, 2.0);
  EXPECT_EQ(nearest_monitor(ms, {150, 50})->scale, 1.0);  // 50 from each
  // With no monitors there is nothing to pick, so callers must handle an empty result.
  EXPECT_EQ(nearest_monitor({}, {0, 0}), std::nullopt);
}

TEST(ComputeGeometry, default_custom_flipped_and_hidden_places) {
  Geometry def = compute_geometry(false, std::nullopt, {}, kArea);
  // The default place is centred on the bottom edge: (1440 - 660) / 2 = 390 and 900 - 300 = 600.
  // It comes from the last argument, since the monitor list is empty.
  EXPECT_EQ(def.rect, (WindowRect{390, 600, 660, 300}));

  // Hidden wins over a saved anchor. The window keeps its size and is moved far off screen.
  Geometry hidden = compute_geometry(true, Anchor{700, 500}, {kArea}, kArea);
  EXPECT_EQ(hidden.rect, (WindowRect{-20000, -20000, 660, 300}));
  EXPECT_FALSE(hidden.placement.flip);

  Geometry custom = compute_geometry(false, Anchor{700, 500}, {kArea}, kArea);
  // The anchor sits in the middle of the width and 14 above the bottom edge: 700 - 330 = 370 and
  // 500 + 14 - 300 = 214.
  EXPECT_EQ(custom.rect, (WindowRect{370, 214, 660, 300}));
  EXPECT_FALSE(custom.placement.flip);
  EXPECT_FALSE(custom.placement.subleft);

  // Laid out upward, the window would start at 100 + 14 - 300 = -186, above the screen. It flips
  // and hangs down from 14 above the anchor.
  Geometry top = compute_geometry(false, Anchor{700, 100}, {kArea}, kArea);
  EXPECT_TRUE(top.placement.flip);
  EXPECT_EQ(top.rect.y, 100 - 14);

  Geometry right = compute_geometry(false, Anchor{1200, 500}, {kArea}, kArea);
  EXPECT_TRUE(right.placement.subleft);
  // Together with the case above, this puts the switch to the left side somewhere after 1120 and
  // no later than 1200.
  EXPECT_FALSE(compute_geometry(false, Anchor{1120, 500}, {kArea}, kArea).placement.subleft);

  Monitor hi{2.0, 0, 0, 2880, 1800};
  // The scale comes from the monitor that holds the anchor, not from the fallback area, whose
  // scale is 1.
  EXPECT_EQ(compute_geometry(false, Anchor{1000, 1000}, {hi}, kArea).rect.width, 1320);
  EXPECT_EQ(compute_geometry(false, Anchor{1000, 1000}, {hi}, kArea).rect.height, 600);

  // An anchor outside every work area (an unplugged monitor) goes to the default place.
  Geometry lost = compute_geometry(false, Anchor{5000, 500}, {kArea}, kArea);
  EXPECT_EQ(lost.rect, def.rect);
}

// Converting NaN or an out-of-range double to an integer is undefined in C++, so these inputs need
// results of their own: 0 for NaN and the nearest limit for the rest.
TEST(RoundI32, halves_away_from_zero_and_saturates) {
  EXPECT_EQ(round_i32(2.5), 3);
  EXPECT_EQ(round_i32(-2.5), -3);
  EXPECT_EQ(round_i32(std::nan("")), 0);
  EXPECT_EQ(round_i32(1e20), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_i32(-1e20), std::numeric_limits<std::int32_t>::min());
}

class WithBarWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open_bar_window(app_)); }
  webshell::FakeApp app_;
};

TEST_F(WithBarWindow, geometry_moves_the_window_and_publishes_its_rect) {
  bar_geometry(app_, true, std::nullopt);
  EXPECT_EQ(app_.window("bar")->position, (webshell::Point{-20000, -20000}));
  // The rectangle is read without the app, so other code can learn where the bar is from shared
  // state. It must match the position just set.
  EXPECT_EQ(bar_window_rect(), (WindowRect{-20000, -20000, 660, 300}));
}

TEST_F(WithBarWindow, cursor_over_uses_css_pixels_relative_to_the_window) {
  ASSERT_TRUE(app_.set_position("bar", {100, 200}));
  app_.set_scale("bar", 2.0);
  BarRect r{10, 20, 30, 40};
  // The window offset is removed and the rest divided by the scale: (120 - 100) / 2 = 10, exactly
  // the left edge, which counts as inside. The next cursor lands at 40.5, just past the right edge
  // at 10 + 30 = 40.
  app_.set_cursor(webshell::PointF{100 + 2 * 10, 200 + 2 * 20});
  EXPECT_TRUE(cursor_over(app_, r));
  app_.set_cursor(webshell::PointF{100 + 2 * 40.5, 200 + 2 * 30});
  EXPECT_FALSE(cursor_over(app_, r));
  app_.set_cursor(std::nullopt);
  EXPECT_FALSE(cursor_over(app_, r));
}

TEST_F(WithBarWindow, a_drag_keeps_the_offset_between_cursor_and_anchor) {
  WindowRect w{390, 600, 660, 300};
  // The anchor is recovered from the window as 390 + 330 = 720 and 600 + 300 - 14 = 886.
  // Subtracting the cursor leaves (20, 6), and adding that to each later cursor position keeps the
  // bar from jumping when a drag starts.
  Anchor offset = drag_offset(w, 1.0, false, {700, 880});
  EXPECT_EQ(offset, (Anchor{20, 6}));  // anchor (720, 886)
  auto moved = drag_move(app_, {600, 400}, offset);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->anchor, (Anchor{620, 406}));
  EXPECT_EQ(app_.window("bar")->position, (webshell::Point{620 - 330, 406 + 14 - 300}));
  app_.set_monitors({});
  // Without a monitor there is no area to clamp to, so the move returns nothing.
  EXPECT_EQ(drag_move(app_, {600, 400}, offset), std::nullopt);
}

}  // namespace
}  // namespace bar
