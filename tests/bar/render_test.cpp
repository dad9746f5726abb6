/*
 * Exercises the bar's drawing loop against a fake app and a fake clock. Many tests set the
 * process-wide bar state, call BarTicker::tick by hand and then read what reached the fake: the
 * scripts pushed to the page and the window's outline, shape, position and click-through. A state
 * change shows at a later tick, so the order of setting state, advancing the clock and ticking
 * matters. The functions bar_shape, bar_outline and demo_state are called directly with fixed
 * inputs, and bar_thread runs on a real thread in the tests about stopping and resting.
 */
#include "bar/render.h"

#include "audio/audio.h"

#include <functional>
#include <thread>

#include "bar_fixture.h"
#include "base/json.h"
#include "config/config.h"
#include "support/fake_relay.h"

namespace bar {
namespace {

using namespace std::chrono_literals;

class Ticker : public BarFixture {
 protected:
  // Reads the view the ticker remembers, not the script sent to the window, which wraps such JSON
  // in a call to window.veskBar.
  base::Json pushed(const BarTicker& t) { return base::Json::parse(t.last_pushed()); }
  std::string kind(const BarTicker& t) { return pushed(t).at("kind").get<std::string>(); }
};

TEST_F(Ticker, an_error_shows_through_eight_seconds_and_setting_it_again_does_not_restart_them) {
  BarTicker t(app_, std::nullopt, clock_);
  bar_set_phase(BarPhase::error("No mic found"), clock_);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(kind(t), "error");
  // The checks fall at 8 s and 8.001 s after the first error. Exactly eight seconds still shows
  // it; had the repeat at 5 s restarted the count, it would last until 13 s.
  clock_.advance(5s);
  bar_set_phase(BarPhase::error("No mic found"), clock_);
  clock_.advance(3s);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(kind(t), "error");
  clock_.advance(1ms);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(kind(t), "idle");
}

TEST_F(Ticker, an_unchanged_view_is_pushed_again_only_after_a_second_and_not_while_resting) {
  BarTicker t(app_, std::nullopt, clock_);
  bar_set_phase(BarPhase::thinking(), clock_);
  ASSERT_TRUE(t.tick());
  clock_.advance(500ms);
  ASSERT_TRUE(t.tick());
  // One script so far: at 500 ms the unchanged view is held back. At 1001 ms it goes out again,
  // which makes two.
  auto scripts = app_.scripts("bar");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0].starts_with("window.veskBar&&window.veskBar({\"kind\":\"thinking\""));
  EXPECT_TRUE(scripts[0].ends_with("})"));
  clock_.advance(501ms);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.scripts("bar").size(), 2u);

  // A changed view goes out at once, although the clock has not moved since the last push.
  bar_set_phase(BarPhase::idle(), clock_);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.scripts("bar").size(), 3u);
  ASSERT_TRUE(t.calm());
  clock_.advance(5s);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.scripts("bar").size(), 3u) << "a resting bar pushes only a change";
  // The reload changes nothing in the view, so the fourth script must equal the third.
  app_.load_again("bar");
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.scripts("bar").size(), 4u) << "a page loaded anew gets the view again";
  EXPECT_EQ(app_.scripts("bar")[3], app_.scripts("bar")[2]);
}

TEST_F(Ticker, click_through_is_set_on_the_first_tick_and_then_only_on_change) {
  BarTicker t(app_, std::nullopt, clock_);
  ASSERT_TRUE(t.tick());
  EXPECT_TRUE(app_.window("bar")->ignore_cursor);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.window("bar")->ignore_cursor_calls, 1);
  // No cursor position is set in this test, so it is the open menu alone that makes the window
  // take clicks.
  bar_menu_open = true;
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(kind(t), "menu");
  EXPECT_FALSE(app_.window("bar")->ignore_cursor);
}

TEST(BarShape, without_a_compositor_only_the_pill_is_drawn) {
  // The shape is the pill grown by 6 on each side: 309 - 6 = 303, 282 - 6 = 276, 42 + 12 = 54, 8 +
  // 12 = 20. A fractional pill is first rounded outward: x from 100.5 to 301 becomes 100 to 301,
  // then 94 to 307, which is 213 wide.
  const BarRect pill{309, 282, 42, 8};
  struct Row {
    bool composited;
    const char* kind;
    bool menu;
    std::optional<webshell::Rect> want;
  };
  // nullopt means no shape is imposed, so the whole window may draw; an empty Rect is a shape that
  // lets nothing through.
  const Row rows[] = {
      {true, "idle", false, std::nullopt},
      {true, "none", false, std::nullopt},
      {false, "idle", false, webshell::Rect{303, 276, 54, 20}},
      {false, "listening", false, webshell::Rect{303, 276, 54, 20}},
      {false, "none", false, webshell::Rect{}},  // nothing to draw
      {false, "menu", true, std::nullopt},       // the menu draws above the pill
  };
  for (const auto& row : rows) {
    EXPECT_EQ(bar_shape(row.composited, row.kind, row.menu, pill), row.want) << row.kind << row.composited;
  }
  // A measured pill that falls between pixels is covered whole.
  EXPECT_EQ(bar_shape(false, "error", false, BarRect{100.5, 270.25, 200.5, 20}), (webshell::Rect{94, 264, 213, 33}));
}

TEST(BarOutline, the_outline_is_the_pill_capsule_in_whole_pixels_and_none_while_the_menu_is_open) {
  struct Row {
    const char* kind;
    bool menu;
    BarRect pill;
    std::optional<webshell::RoundRect> want;
  };
  // The outline rounds inward, unlike the shape: x from 100.5 to 301 gives 101 to 301, and y from
  // 270.25 to 304.25 gives 271 to 304, so 200x33 with radius 33 / 2 = 16. A pill that covers no
  // whole pixel ends up with size 0.
  const Row rows[] = {
      {"idle", false, {309, 282, 42, 8}, webshell::RoundRect{{309, 282, 42, 8}, 4}},
      {"error", false, {100.5, 270.25, 200.5, 34}, webshell::RoundRect{{101, 271, 200, 33}, 16}},
      {"none", false, {309, 282, 42, 8}, webshell::RoundRect{}},
      {"menu", true, {200, 270, 260, 30}, std::nullopt},
      {"idle", false, {10, 10, 0.5, 0.5}, webshell::RoundRect{{10, 10, 0, 0}, 0}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(bar_outline(row.kind, row.menu, row.pill), row.want) << row.kind;
  }
}

TEST_F(Ticker, the_window_gets_the_outline_of_the_pill_the_page_measured) {
  BarTicker t(app_, std::nullopt, clock_);
  // Before the page reports a rect the pill is 42 wide at 309, centred in the 660-wide window (309
  // + 21 = 330). The radius is half the height: 4 here, 15 for the pill of height 30 below.
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.window("bar")->outline, (webshell::RoundRect{{309, 282, 42, 8}, 4}));
  bar_state_lock()->rect = BarRect{200, 262, 260, 30};
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.window("bar")->outline, (webshell::RoundRect{{200, 262, 260, 30}, 15}));
  bar_menu_open = true;
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.window("bar")->outline, std::nullopt) << "the open menu takes the whole window";
}

TEST(BarOutline, the_open_menu_once_measured_adds_its_boxes_to_the_pill_and_the_shape_holds_them_all) {
  const BarRect pill{200, 262, 260, 30};
  const std::vector<BarMenuPart> menu{{{229.5, 115.25, 200.5, 137}, 10}, {{434, 150, 210, 100}, 80}};
  struct Row {
    const char* kind;
    bool menu;
    std::size_t parts;  // of the measured menu given
    std::optional<webshell::Outline> want;
  };
  const webshell::RoundRect capsule{{200, 262, 260, 30}, 15};
  // The first box starts at 229.5, 115.25 and ends at 430, 252.25; rounded inward that is 230, 116
  // to 430, 252, so 200x136. The second asks for a corner of 80 but is 100 high, so it gets 50.
  const webshell::RoundRect box{{230, 116, 200, 136}, 10}, sub{{434, 150, 210, 100}, 50};
  const Row rows[] = {
      {"menu", true, 1, webshell::Outline({capsule, box})},
      {"menu", true, 2, webshell::Outline({capsule, box, sub})},  // a corner no rounder than half the box
      {"menu", true, 0, std::nullopt},                            // not measured yet: all of the window
      {"hover", false, 2, capsule},                               // a closed menu's boxes count no more
  };
  for (const auto& row : rows) {
    // Passes the first row.parts boxes; 0 gives an empty span, which stands for a menu not yet
    // measured.
    std::span<const BarMenuPart> parts(menu.data(), row.parts);
    EXPECT_EQ(bar_outline(row.kind, row.menu, pill, parts), row.want) << row.kind << row.parts;
  }
  // The pill grown by 6 spans 194 to 466 across and 256 to 298 down. The menu boxes join without
  // that margin: the top comes from 115.25 rounded down, the right edge from 434 + 210 = 644,
  // giving 450x183.
  EXPECT_EQ(bar_shape(false, "menu", true, pill, menu), (webshell::Rect{194, 115, 450, 183}));
  EXPECT_EQ(bar_shape(true, "menu", true, pill, menu), std::nullopt);
  EXPECT_EQ(bar_shape(false, "hover", false, pill, menu), (webshell::Rect{194, 256, 272, 42}));
}

TEST_F(Ticker, the_open_menu_is_drawn_and_pressed_only_where_the_page_measured_it) {
  BarTicker t(app_, std::nullopt, clock_);
  app_.set_composited(false);
  // Puts the window at 390, 600 on the screen. Outlines and shapes are in window coordinates,
  // while bar_draws_at takes screen coordinates, hence the sums in the presses below.
  set_bar_window_rect({390, 600, 660, 300});
  {
    // The braces end the life of s before the tick, so the test does not hold the state while the
    // ticker runs.
    auto s = bar_state_lock();
    s->rect = BarRect{200, 262, 260, 30};
    s->menu = {{{230, 115, 200, 137}, 10}};
  }
  bar_menu_open = true;
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.window("bar")->outline, webshell::Outline({{{200, 262, 260, 30}, 15}, {{230, 115, 200, 137}, 10}}));
  EXPECT_EQ(app_.window("bar")->shape, (webshell::Rect{194, 115, 272, 183}));
  struct Press {
    int x, y;
    bool on_bar;
  };
  // Presses go by the measured boxes, not by the one rectangle of the shape: 229, 115 and 210, 200
  // lie inside that rectangle and still miss. The top-left pixel counts although the corner is
  // rounded, and right edges are exclusive: 200 + 260 = 460 is already off the pill.
  const Press presses[] = {
      {390 + 230, 600 + 115, true},   // the menu's top-left pixel
      {390 + 229, 600 + 115, false},  // beside it, inside the window's old box
      {390 + 210, 600 + 200, false},  // above the pill's left end
      {390 + 459, 600 + 291, true},   // the pill's bottom-right pixel
      {390 + 460, 600 + 291, false},
  };
  for (const auto& p : presses) EXPECT_EQ(bar_draws_at(p.x, p.y), p.on_bar) << p.x << "," << p.y;
  // The measured menu box stays in the state; closing the menu is enough to drop it from the
  // outline.
  bar_menu_open = false;
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.window("bar")->outline, (webshell::Outline(webshell::RoundRect{{200, 262, 260, 30}, 15})));
}

TEST_F(Ticker, a_demo_that_starts_with_the_menu_open_gives_the_window_its_whole_outline) {
  BarTicker t(app_, BarDemo{"menu"}, clock_);
  ASSERT_TRUE(t.tick());
  // The call count is needed beside the value: it tells an outline set to the whole window from
  // one that was not set at all.
  EXPECT_EQ(app_.window("bar")->outline_calls, 1) << "until then the window stays one pixel";
  EXPECT_EQ(app_.window("bar")->outline, std::nullopt);
}


TEST_F(Ticker, the_shape_follows_the_pill_and_the_compositor_coming_and_going) {
  BarTicker t(app_, std::nullopt, clock_);
  app_.set_composited(false);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.window("bar")->shape, (webshell::Rect{303, 276, 54, 20}));
  bar_state_lock()->rect = BarRect{200, 270, 260, 20};  // the page measured a wider pill
  // Follows from the same margin of 6: 200 - 6, 270 - 6, 260 + 12 and 20 + 12.
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.window("bar")->shape, (webshell::Rect{194, 264, 272, 32}));
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.window("bar")->shape_calls, 2);  // unchanged: not set again
  // With a compositor the limit is lifted, which takes a third call that sets nullopt.
  app_.set_composited(true);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.window("bar")->shape, std::nullopt);
  EXPECT_EQ(app_.window("bar")->shape_calls, 3);
}

TEST_F(Ticker, hover_uses_the_wider_margin_to_start_and_clicks_need_the_pill_within_eight) {
  BarTicker t(app_, std::nullopt, clock_);
  ASSERT_TRUE(app_.set_position("bar", {390, 600}));
  // The pill's left edge is at 390 + 309 on the screen, so this pointer is 13 to its left: near
  // enough to start a hover, too far to take a click.
  app_.set_cursor(webshell::PointF{390 + 309 - 13, 600 + 282});  // within 14, beyond 8
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(kind(t), "hover");
  EXPECT_TRUE(app_.window("bar")->ignore_cursor);
  // The second tick starts from a hovering pill, so the narrower margin of 8 applies and the same
  // pointer no longer holds it.
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(kind(t), "idle") << "a hovering pill keeps its hover only within 8";
  app_.set_cursor(webshell::PointF{390 + 309 - 5, 600 + 282});
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(kind(t), "hover");
  EXPECT_FALSE(app_.window("bar")->ignore_cursor);
  // The pill ends 8 below its top, so this is 11 under it. Two ticks are needed: the first ends
  // the hover, the second shows that the wider margin does not start it anew.
  app_.set_cursor(webshell::PointF{390 + 309 - 13, 600 + 282 + 8 + 11});  // beyond 10 below the pill
  ASSERT_TRUE(t.tick());
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(kind(t), "idle");
}

TEST_F(Ticker, a_notice_waits_out_the_dictation_and_shows_for_four_seconds_after) {
  BarTicker t(app_, std::nullopt, clock_);
  bar_set_phase(BarPhase::listening(false), clock_);
  bar_set_note(back_device_note("Yeti Orb"), clock_);
  // Ten seconds is longer than a notice lasts; a countdown from the moment it was set would be
  // over before the dictation ends.
  clock_.advance(10s);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(kind(t), "listening");
  bar_set_phase(BarPhase::idle(), clock_);
  // No tick runs between the idle phase and this step, so the four seconds count from the phase
  // change, not from the first time the notice is drawn. Four seconds exactly still shows it.
  clock_.advance(4s);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(kind(t), "note");
  EXPECT_EQ(pushed(t)["icon"], "mic");
  clock_.advance(1ms);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(kind(t), "idle");
}

TEST_F(Ticker, every_settings_read_places_the_bar_again_and_keeps_it_above_on_every_workspace) {
  BarTicker t(app_, std::nullopt, clock_);
  clock_.advance(1001ms);
  ASSERT_TRUE(t.tick());
  auto placed = app_.window("bar")->position;
  // Kept as a base because the fake counts the test's own set_position too. The final calls + 3 is
  // that move, the timed read and the asked-for read; the tick in between adds none.
  int calls = app_.window("bar")->position_calls;
  ASSERT_GE(calls, 1);
  // The window manager moved it, took it off the other workspaces and lowered it.
  ASSERT_TRUE(app_.set_position("bar", {5, 5}));
  ASSERT_TRUE(app_.set_all_workspaces("bar", false));
  ASSERT_TRUE(app_.set_always_on_top("bar", false));
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.window("bar")->position, (webshell::Point{5, 5})) << "no read is due yet";
  // The position, the workspaces and the stacking are all put back by one settings read, the next
  // that falls due.
  clock_.advance(1001ms);
  ASSERT_TRUE(t.tick());
  auto w = app_.window("bar");
  EXPECT_EQ(w->position, placed);
  EXPECT_TRUE(w->all_workspaces);
  EXPECT_TRUE(w->always_on_top);
  bar_reload_settings = true;  // an asked-for read places it too
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.window("bar")->position_calls, calls + 3);
}

TEST_F(Ticker, a_drag_follows_the_cursor_and_saves_the_anchor_at_its_end) {
  BarTicker t(app_, std::nullopt, clock_);
  set_bar_window_rect({390, 600, 660, 300});
  app_.set_cursor(webshell::PointF{700, 880});
  bar_drag_active = true;
  // The first tick of a drag fixes where the pointer holds the window: 700 - 390 = 310 and 880 -
  // 600 = 280. Later positions keep that offset: 600 - 310 = 290 and 400 - 280 = 120.
  ASSERT_TRUE(t.tick());
  EXPECT_TRUE(t.fast());
  app_.set_cursor(webshell::PointF{600, 400});
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.window("bar")->position, (webshell::Point{290, 120}));
  bar_drag_active = false;
  ASSERT_TRUE(t.tick());
  EXPECT_FALSE(t.fast());
  // The saved anchor is the centre of the pill on the screen, not the window's corner: 290 + 309 +
  // 21 = 620 and 120 + 282 + 4 = 406.
  EXPECT_EQ(config::load_config().bar_pos, (config::BarPos{620, 406}));
  // The flag is left set so that a later tick reads the settings again and places the bar by the
  // new anchor.
  EXPECT_TRUE(bar_reload_settings);
}

TEST_F(Ticker, a_drag_without_a_move_stores_the_previous_anchor_and_a_dictation_ends_it) {
  BarTicker t(app_, std::nullopt, clock_);
  app_.set_cursor(webshell::PointF{700, 880});
  bar_drag_active = true;
  ASSERT_TRUE(t.tick());
  bar_set_phase(BarPhase::listening(false), clock_);
  ASSERT_TRUE(t.tick());
  EXPECT_FALSE(t.fast());
  // The ticker itself clears the flag when a dictation starts; the test does not touch it after
  // setting it.
  EXPECT_FALSE(bar_drag_active);
  // The scratch data folder is new for this test, so the anchor before the drag was none and must
  // still be none.
  EXPECT_EQ(config::load_config().bar_pos, std::nullopt);
}

TEST_F(Ticker, the_microphone_level_needs_the_open_menu_and_the_probe_request) {
  struct Probe : MicProbe {
    std::vector<float> levels() override { return {0.0f, 0.04f}; }
  };
  int opened = 0;
  // The service is shared beyond this test and the replacement captures the local counter by
  // reference, so the saved one goes back at the end.
  auto saved = bar_services().open_probe;
  bar_services().open_probe = [&](const std::string&) {
    ++opened;
    return std::make_unique<Probe>();
  };
  BarTicker t(app_, std::nullopt, clock_);
  bar_mic_probe = true;
  ASSERT_TRUE(t.tick());
  EXPECT_TRUE(pushed(t)["miclevel"].is_null());
  EXPECT_FALSE(bar_mic_probe) << "a closed menu clears the probe request";
  bar_menu_open = true;
  // The request has to be made again, because the tick with the closed menu cleared it.
  bar_mic_probe = true;
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(pushed(t)["miclevel"], 8);
  ASSERT_TRUE(t.tick());
  // Two ticks with the menu open share one probe, and the earlier tick with the menu closed opened
  // none.
  EXPECT_EQ(opened, 1);
  bar_services().open_probe = saved;
}

TEST_F(Ticker, the_demo_shows_its_state_never_takes_clicks_and_opens_the_submenu_once_per_change) {
  BarTicker t(app_, BarDemo{"menu-mic", false}, clock_);
  ASSERT_TRUE(t.tick());
  EXPECT_TRUE(bar_demo_active);
  EXPECT_EQ(kind(t), "menu");
  EXPECT_EQ(pushed(t)["miclevel"], 9);
  EXPECT_TRUE(app_.window("bar")->ignore_cursor);
  auto scripts = app_.scripts("bar");
  // The first script is the view, the second opens the submenu, so the page knows the menu before
  // it is asked to open a part of it.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1], "window.veskBarMicsOpen&&window.veskBarMicsOpen()");
  // 1100 ms is long enough for the unchanged view to be sent again; that push is the third script
  // and no submenu call follows it.
  clock_.advance(1100ms);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(app_.scripts("bar").size(), 3u) << "a repeated push does not reopen the submenu";

  BarTicker live(app_, BarDemo{"listening-hold-on", false}, clock_);
  ASSERT_TRUE(live.tick());
  // The parts of the demo name after "listening" show here: the view is not free and is verbatim.
  // The levels come from the demo, as no meter is set.
  auto view = pushed(live);
  EXPECT_EQ(view["free"], false);
  EXPECT_EQ(view["verbatim"], true);
  EXPECT_EQ(view["levels"].size(), 12u);
  EXPECT_DOUBLE_EQ(view["levels"][0].get<double>(), 0.4);
}

TEST_F(Ticker, listening_sends_twelve_levels_from_the_capture_ring_and_other_kinds_none) {
  BarTicker t(app_, std::nullopt, clock_);
  auto ring = std::make_shared<audio::LevelRing>();
  // Two levels are pushed but twelve are sent: they keep their order and the remaining places are
  // 0. A level of 0.04 is sent as 0.5, while 1.0 stays 1.0.
  ring->push(0.04f);
  ring->push(1.0f);
  bar_set_meter(ring);
  bar_set_phase(BarPhase::listening(true), clock_);
  ASSERT_TRUE(t.tick());
  auto levels = pushed(t)["levels"];
  ASSERT_EQ(levels.size(), 12u);
  EXPECT_NEAR(levels[0].get<double>(), 0.5, 1e-6);
  EXPECT_EQ(levels[1], 1.0);
  EXPECT_EQ(levels[2], 0.0);
  bar_set_phase(BarPhase::thinking(), clock_);
  ASSERT_TRUE(t.tick());
  EXPECT_TRUE(pushed(t)["levels"].empty());
  bar_set_meter(nullptr);
}

TEST_F(Ticker, the_thread_ends_when_the_window_is_gone) {
  BarTicker t(app_, std::nullopt, clock_);
  app_.close_window("bar");
  // A false answer is a normal end, not an error: it tells the caller to stop ticking.
  EXPECT_FALSE(t.tick());
}

TEST_F(Ticker, the_thread_pushes_until_the_window_goes_or_it_is_stopped) {
  auto app = std::make_shared<webshell::FakeApp>();
  ASSERT_TRUE(app->create_window({.label = "bar"}));
  base::FakeClock fast(true);
  // Declared after the app and the clock it captures by reference, so an assertion that returns
  // early still stops and joins the thread before they are destroyed.
  std::jthread ends_alone([&](std::stop_token s) { bar_thread(s, app, BarDemo{"listening", false}, fast); });
  // Waits in real time for the first push, at most 4000 times 5 ms, so that the window is closed
  // under a thread known to be running.
  for (int i = 0; i < 4000 && app->scripts("bar").empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(app->scripts("bar").empty());
  app->close_window("bar");
  ends_alone.join();  // hangs here if the thread does not notice

  // The closed window is made again under the same label for the second way to end. The stop may
  // come before the first push, so no push is expected; the window must outlive the thread.
  ASSERT_TRUE(app->create_window({.label = "bar"}));
  std::jthread stopped([&](std::stop_token s) { bar_thread(s, app, BarDemo{"idle", false}, fast); });
  stopped.request_stop();
  stopped.join();
  EXPECT_TRUE(app->has_window("bar"));
}

TEST_F(Ticker, it_rests_only_while_nothing_it_shows_changes_by_itself) {
  // Five pixels inside the pill's left end, on its top row, once the window stands at 390, 600.
  const webshell::PointF over_pill{390 + 309 + 5, 600 + 282};
  struct Case {
    const char* name;
    std::function<void(webshell::FakeApp&, base::Clock&)> set_up;
    std::function<void(webshell::FakeApp&)> between;  // after the first of two ticks
    bool calm;
  };
  const std::vector<Case> cases = {
      {"ready, pointer still", nullptr, nullptr, true},
      {"relay notice only", [](auto&, auto&) { bar_set_status("Orvel's server is unreachable"); }, nullptr, true},
      {"listening", [](auto&, auto& c) { bar_set_phase(BarPhase::listening(true), c); }, nullptr, false},
      {"thinking", [](auto&, auto& c) { bar_set_phase(BarPhase::thinking(), c); }, nullptr, false},
      {"error counting down", [](auto&, auto& c) { bar_set_phase(BarPhase::error("No mic found"), c); }, nullptr,
       false},
      {"notice counting down", [](auto&, auto& c) { bar_set_note(back_device_note("Yeti Orb"), c); }, nullptr, false},
      {"menu open", [](auto&, auto&) { bar_menu_open = true; }, nullptr, false},
      {"hovering", [&](auto& app, auto&) { app.set_cursor(over_pill); }, nullptr, false},
      {"pointer moving", nullptr, [](auto& app) { app.set_cursor(webshell::PointF{10, 10}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bar state is process-wide, so without this reset a case would inherit the phase, notice
    // or open menu of the one before. The new ticker likewise starts with no remembered pointer.
    reset_bar_state(clock_);
    app_.set_cursor(std::nullopt);
    ASSERT_TRUE(app_.set_position("bar", {390, 600}));
    BarTicker t(app_, std::nullopt, clock_);
    if (c.set_up) c.set_up(app_, clock_);
    ASSERT_TRUE(t.tick());
    if (c.between) c.between(app_);
    // The second tick is what can see a pointer that moved since the first, and it shows that a
    // still bar has settled.
    ASSERT_TRUE(t.tick());
    EXPECT_EQ(t.calm(), c.calm);
  }
  // This demo shows an idle bar with a still pointer, like the calm first case; being a demo is
  // what keeps it from resting.
  BarTicker demo(app_, BarDemo{"idle", false}, clock_);
  ASSERT_TRUE(demo.tick());
  ASSERT_TRUE(demo.tick());
  EXPECT_FALSE(demo.calm()) << "a demo keeps its tick";
}

// The thread on a clock that moves only when a sleeper waits on it: a resting
// thread waits on no clock, so only a wake can bring its next push. Its relay
// health checks find a healthy relay, so no notice takes the bar.
class RestingThread : public Ticker {
 protected:
  void SetUp() override {
    Ticker::SetUp();
    // Must come before the thread starts, or its first health check could find an unhealthy relay
    // and put up a notice.
    relay_.set_healthy(true);
    ASSERT_TRUE(app_ptr_->create_window({.label = "bar", .width = 660, .height = 300}));
    // The fixture gave its monitor to app_, but the thread draws on app_ptr_, so the monitors are
    // copied over first.
    app_ptr_->set_monitors(app_.monitors());
    thread_ = std::jthread([this](std::stop_token s) { bar_thread(s, app_ptr_, std::nullopt, clock_); });
  }
  void TearDown() override {
    // A stop request must also end a rest, or the join below hangs. The join comes before the base
    // TearDown, which resets the bar state and deletes the data folder the thread may still use.
    thread_.request_stop();
    thread_.join();
    Ticker::TearDown();
  }
  // Moves the clock in 50 ms steps until the thread next asks to hear of pointer
  // motion, which it does only on its way into a rest.
  void until_resting() {
    // Comparing with the count at entry means an earlier rest does not satisfy the wait. The loop
    // allows up to 4000 steps, 200 s on the fake clock.
    int before = app_ptr_->pointer_waits();
    for (int i = 0; i < 4000 && app_ptr_->pointer_waits() == before; ++i) {
      clock_.advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(app_ptr_->pointer_waits(), before) << "the thread never rested";
  }
  // In real time, the clock standing still: only a wake can bring the push.
  bool last_push_soon_holds(std::string_view want) {
    for (int i = 0; i < 4000; ++i) {
      auto scripts = app_ptr_->scripts("bar");
      // Looks at the newest script alone, so a matching view that was pushed earlier and since
      // replaced does not count.
      if (!scripts.empty() && scripts.back().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Declared before relay_env_, which is built from it. Members are destroyed in reverse order, so
  // thread_, declared last, goes before the app and the relay it uses.
  support::FakeRelay relay_;
  support::ScopedRelayEnv relay_env_{relay_};
  std::shared_ptr<webshell::FakeApp> app_ptr_ = std::make_shared<webshell::FakeApp>();
  std::jthread thread_;
};

TEST_F(RestingThread, a_change_or_pointer_motion_ends_the_rest_at_once) {
  ASSERT_NO_FATAL_FAILURE(until_resting());
  ASSERT_TRUE(last_push_soon_holds("\"kind\":\"idle\""));
  bar_set_phase(BarPhase::listening(true), clock_);
  ASSERT_TRUE(last_push_soon_holds("\"kind\":\"listening\"")) << "a phase change wakes the thread";

  // Going back to idle and resting again makes the pointer motion the one thing that can cause the
  // next push.
  bar_set_phase(BarPhase::idle(), clock_);
  ASSERT_NO_FATAL_FAILURE(until_resting());
  ASSERT_TRUE(last_push_soon_holds("\"kind\":\"idle\""));
  // The thread placed the window itself, so the pointer is aimed from the actual position: 5
  // pixels inside the pill's left end.
  auto at = app_ptr_->position("bar");
  ASSERT_TRUE(at);
  app_ptr_->set_cursor(webshell::PointF{at->x + 309.0 + 5, at->y + 282.0});
  EXPECT_TRUE(last_push_soon_holds("\"kind\":\"hover\"")) << "pointer motion wakes the thread";
}

TEST(DemoState, names_pick_phase_status_and_flags) {
  // Names are read by their parts: "menux" still opens the menu but "men" is too short, and
  // "hover-on" turns verbatim on while a bare "on" does not. An unknown name falls back to the
  // idle phase.
  EXPECT_EQ(demo_state("offline-net").status, std::optional<std::string>("No internet connection"));
  EXPECT_EQ(demo_state("hint-select").phase, BarPhase::error("Select some text first"));
  EXPECT_TRUE(demo_state("thinking-slow").slow);
  EXPECT_EQ(demo_state("listening").phase, BarPhase::listening(true));
  EXPECT_TRUE(demo_state("hover-on").verbatim);
  EXPECT_FALSE(demo_state("on").verbatim);
  EXPECT_TRUE(demo_state("menux").menu);
  EXPECT_FALSE(demo_state("men").menu);
  EXPECT_EQ(demo_state("note-away").note->icon, "unplug");
  EXPECT_EQ(demo_state("whatever").phase, BarPhase::idle());
}

}  // namespace
}  // namespace bar
