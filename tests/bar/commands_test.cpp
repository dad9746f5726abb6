#include "bar/commands.h"

#include <atomic>
#include <thread>

#include "bar/view.h"
#include "bar_fixture.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "main/dispatch.h"
#include "platform/sim/sim_desktop.h"

namespace bar {
namespace {

class BarCommands : public BarFixture {
 protected:
  void SetUp() override {
    BarFixture::SetUp();
    app_.set_command_handler([this](webshell::Invoke c) { return orvel::dispatch_command(app_, std::move(c)); });
    // The fixture's window was created without a command list. It is replaced by one with the same
    // label that carries the bar's access list, so invoke goes through the real permissions and
    // dispatcher.
    app_.close_window("bar");
    ASSERT_TRUE(app_.create_window({.label = "bar", .commands = orvel::window_access("bar")}));
  }
  // The answer is read straight after invoke, so the action must reply before that call returns.
  // Success means ok with a null value. A failed ASSERT leaves only this helper, and the calling
  // test goes on.
  void act(const char* action, base::Json arg = nullptr) {
    auto answer = app_.invoke("bar", "bar_action", base::Json{{"action", action}, {"arg", arg}});
    ASSERT_TRUE(answer->has_value());
    ASSERT_TRUE((*answer)->ok) << (*answer)->value;
    EXPECT_TRUE((*answer)->value.is_null());
  }
};

TEST_F(BarCommands, menu_opens_only_while_idle_and_every_action_but_micprobe_closes_it) {
  act("menu");
  EXPECT_TRUE(bar_menu_open);
  act("micprobe", "1");
  EXPECT_TRUE(bar_menu_open);
  EXPECT_TRUE(bar_mic_probe);
  // Only "1" switches the probe on; another value switches it off. Neither closes the menu.
  act("micprobe", "yes");
  EXPECT_FALSE(bar_mic_probe);
  act("close");
  EXPECT_FALSE(bar_menu_open);
  act("menu");
  // An unknown name is still answered with ok, and closes the menu like a known action.
  act("unknown-action");
  EXPECT_FALSE(bar_menu_open);

  bar_set_phase(BarPhase::listening(false), clock_);
  act("menu");
  EXPECT_FALSE(bar_menu_open);
}

TEST_F(BarCommands, drag_takes_exactly_one_and_settings_actions_save) {
  act("drag", "1");
  EXPECT_TRUE(bar_drag_active);
  act("drag", nullptr);
  EXPECT_FALSE(bar_drag_active);
  act("drag", "1");
  // The trailing space matters: the argument is compared whole, not parsed as a number, so "1 "
  // ends the drag.
  act("drag", "1 ");
  EXPECT_FALSE(bar_drag_active);

  act("verbatim");
  EXPECT_TRUE(config::load_config().verbatim);
  EXPECT_TRUE(bar_reload_settings);
  act("mic", "Yeti");
  EXPECT_EQ(config::load_config().mic, "Yeti");
  // A null argument leaves the saved microphone alone, while the empty string below is a real
  // value and clears it.
  act("mic", nullptr);
  EXPECT_EQ(config::load_config().mic, "Yeti");
  act("mic", "");
  EXPECT_EQ(config::load_config().mic, "");
  act("hide");
  // The setting is an absolute time in Unix seconds taken from the system clock, so advancing the
  // fixture's fake clock would not affect it.
  EXPECT_GT(config::load_config().hide_bar_until, static_cast<double>(base::system_clock().unix_seconds()) + 3500);
}

TEST_F(BarCommands, retry_puts_the_phase_back_to_idle_and_starts_one_health_check) {
  auto saved = bar_services().health_check_once;
  // The replacement service holds a shared pointer to the counter, so a check that runs late on
  // another thread still has a valid one after the test has returned.
  auto checks = std::make_shared<std::atomic<int>>(0);
  bar_services().health_check_once = [checks] { ++*checks; };
  bar_set_phase(BarPhase::error("No mic found"), clock_);
  // The temporary lock is released at the end of this statement, before bar_action needs the same
  // state. The saved time later shows that retry changes the phase without restamping it.
  auto before = bar_state_lock()->phase_time;
  bar_action("retry", std::nullopt);
  {
    auto s = bar_state_lock();
    EXPECT_EQ(s->phase, BarPhase::idle());
    EXPECT_EQ(s->phase_time, before);
  }
  // The check may run on another thread, so this waits up to 10 s (2000 waits of 5 ms) and stops
  // at the first count.
  for (int i = 0; i < 2000 && *checks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(*checks, 1);
  bar_services().health_check_once = saved;
}

TEST_F(BarCommands, the_hold_affordance_says_why_only_where_no_key_release_arrives) {
  auto desktop = platform::install_sim_desktop();
  act("hold");
  // While key releases do arrive, the action has nothing to explain and leaves the phase alone.
  EXPECT_EQ(bar_state_lock()->phase, BarPhase::idle());
  desktop->set_key_release_missing(true);
  bar_set_phase(BarPhase::listening(true), clock_);
  act("hold");
  EXPECT_EQ(bar_state_lock()->phase, BarPhase::listening(true)) << "a running dictation keeps its pill";
  bar_set_phase(BarPhase::idle(), clock_);
  act("hold");
  // The simulated desktop is set back before the expectations, so the setting does not carry over.
  desktop->set_key_release_missing(false);
  auto phase = bar_state_lock()->phase;
  EXPECT_EQ(phase, BarPhase::error("Hold-to-talk isn't available on GNOME here. Use the hands-free shortcut."));
  EXPECT_FALSE(bar_view({.phase = phase}).retry);
}

TEST_F(BarCommands, cancel_and_finish_act_once_per_active_dictation) {
  auto [tx, rx] = base::channel<runtime::HotkeyAction>();
  // The hook state is process-wide and now holds this test's sender, which is why it is cleared at
  // the end.
  hotkeys::fill_hook_state(tx, hotkeys::chords_from_config(config::load_config()));
  bar_action("finish", std::nullopt);
  EXPECT_FALSE(rx.try_recv().has_value()) << "no dictation is active";
  hotkeys::with_hook_state([](hotkeys::HookState& s) { s.active = true; });
  bar_action("finish", std::nullopt);
  // The first finish used up the active flag, so this one sends nothing: one dictation yields one
  // Stop. The flag has to be set again before cancel can send anything.
  bar_action("finish", std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::optional(runtime::HotkeyAction::Stop));
  EXPECT_FALSE(rx.try_recv().has_value());
  hotkeys::with_hook_state([](hotkeys::HookState& s) { s.active = true; });
  bar_action("cancel", std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::optional(runtime::HotkeyAction::Cancel));
  hotkeys::clear_hook_state();
}

TEST_F(BarCommands, mics_match_the_setting_by_lower_cased_substring) {
  auto saved = bar_services();
  bar_services().input_devices = [] { return std::vector<std::string>{"Laptop Mic", "Yeti Orb (USB)"}; };
  bar_services().default_input_device = [] { return std::string("Laptop Mic"); };
  EXPECT_EQ(bar_mics(),
            (base::Json{{"devices", {"Laptop Mic", "Yeti Orb (USB)"}}, {"current", "Laptop Mic"}, {"auto", true}}));
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.mic = "YETI"; }));
  EXPECT_EQ(bar_mics()["current"], "Yeti Orb (USB)");
  EXPECT_EQ(bar_mics()["auto"], false);
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.mic = "nothing"; }));
  EXPECT_EQ(bar_mics()["current"], "");
  bar_demo_active = true;
  EXPECT_EQ(bar_mics()["current"], "Yeti Orb (USB)");
  bar_services() = saved;
}

TEST_F(BarCommands, the_menu_boxes_are_kept_whole_or_refused_whole) {
  using base::Json;
  const Json two =
      Json::parse(R"([{"x":230,"y":115.5,"w":200,"h":137,"r":10},{"x":434,"y":150,"w":210,"h":100,"r":0}])");
  ASSERT_TRUE(bar_rect(1, 2, 3, 4, two).has_value());
  ASSERT_EQ(bar_state_lock()->menu.size(), 2u);
  EXPECT_DOUBLE_EQ(bar_state_lock()->menu[0].rect.y, 115.5);
  EXPECT_DOUBLE_EQ(bar_state_lock()->menu[0].radius, 10);
  const char* refused[] = {
      R"({"x":1})",
      R"([{"x":1,"y":1,"w":1,"h":1,"r":1},{"x":1,"y":1,"w":1,"h":1,"r":1},{"x":1,"y":1,"w":1,"h":1,"r":1},
          {"x":1,"y":1,"w":1,"h":1,"r":1},{"x":1,"y":1,"w":1,"h":1,"r":1}])",
      R"([{"x":1,"y":1,"w":1,"h":1}])",
      R"([{"x":1,"y":1,"w":0,"h":1,"r":1}])",
      R"([{"x":1,"y":1,"w":1,"h":1,"r":-1}])",
      R"([{"x":"1","y":1,"w":1,"h":1,"r":1}])",
      R"([[1,1,1,1,1]])",
  };
  std::vector<Json> lists;
  for (const char* text : refused) lists.push_back(Json::parse(text));
  lists.push_back(two);
  lists.back()[1]["h"] = std::nan("");
  for (const auto& list : lists) {
    SCOPED_TRACE(list.dump());
    EXPECT_FALSE(bar_rect(5, 6, 7, 8, list).has_value());
    EXPECT_EQ(bar_state_lock()->menu.size(), 2u) << "a refused list leaves the measured menu";
    EXPECT_DOUBLE_EQ(bar_state_lock()->rect->x, 1) << "and the pill's box";
  }
  ASSERT_TRUE(bar_rect(1, 2, 3, 4, Json::array()).has_value());
  EXPECT_TRUE(bar_state_lock()->menu.empty());
  ASSERT_TRUE(bar_rect(1, 2, 3, 4, two).has_value());
  ASSERT_TRUE(bar_rect(1, 2, 3, 4).has_value());
  EXPECT_TRUE(bar_state_lock()->menu.empty()) << "a box without a menu closes it";
}

TEST_F(BarCommands, rect_is_kept_only_with_a_positive_width) {
  ASSERT_TRUE(bar_rect(1, 2, 3, 4).has_value());
  ASSERT_TRUE(bar_state_lock()->rect.has_value());
  EXPECT_DOUBLE_EQ(bar_state_lock()->rect->h, 4);
  ASSERT_TRUE(bar_rect(1, 2, 0, 4).has_value());
  EXPECT_FALSE(bar_state_lock()->rect.has_value());
  ASSERT_TRUE(bar_rect(1, 2, 3, 4).has_value());
  ASSERT_TRUE(bar_rect(1, 2, std::nan(""), 4).has_value());
  EXPECT_FALSE(bar_state_lock()->rect.has_value());
}

}  // namespace
}  // namespace bar
