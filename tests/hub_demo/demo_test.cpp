// The hub demo: its seeded history and vocabulary, the hub and onboarding
// commands that only log or answer canned values, the setup step that makes
// the hub alone, and the exit timer. A program of its own, since the demo flag
// cannot be cleared.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/background.h"
#include "base/clock.h"
#include "config/config.h"
#include "history/history.h"
#include "hub/hub.h"
#include "main/app_main.h"
#include "main/manifest.h"
#include "main/setup.h"
#include "onboarding/onboarding.h"
#include "platform/sim/sim_desktop.h"
#include "runtime/jobs.h"
#include "settings/settings.h"
#include "support/scratch.h"
#include "webshell/fake.h"

namespace {

using base::Json;
using namespace std::chrono_literals;

class HubDemo : public scratch::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // The flag is set before the first hub call of each test, so each command sees demo mode from
    // the start. Setting it again for the next test changes nothing.
    runtime::set_demo_flag();
    desktop = platform::install_sim_desktop();
  }
  // Reads the table directly and not through hub_history, whose pages stop at 300 rows. A missing
  // value gives -1, which no expected count can equal.
  std::int64_t rows() {
    auto db = history::open_history(data_).value();
    auto s = db.prepare("select count(*) from history");
    EXPECT_TRUE(s && *s->step());
    return s->int64(0).value_or(-1);
  }
  std::shared_ptr<platform::SimDesktop> desktop;
};

TEST_F(HubDemo, a_fresh_folder_gets_35_rows_and_the_vocabulary_a_second_run_only_the_vocabulary) {
  // The argument tells whether the demo should be empty; false seeds the rows and the vocabulary.
  hub::prepare_hub_demo(false);
  EXPECT_EQ(rows(), 35);
  config::Config settings = config::load_config();
  EXPECT_EQ(settings.words, (std::vector<std::string>{"PageTally", "PT12", "Larkfield", "Tobin Marsh"}));
  EXPECT_EQ(settings.replacements.dump(), R"({"page tally":"PageTally","lark field":"Larkfield"})");
  std::vector<std::string> cues;
  for (auto it = settings.snippets.begin(); it != settings.snippets.end(); ++it) cues.push_back(it.key());
  EXPECT_EQ(cues, (std::vector<std::string>{"my sign off", "company details", "tidy prompt", "office hours"}));
  EXPECT_TRUE(settings.snippets["company details"].get<std::string>().starts_with("LARKFIELD ("));

  // The total is 27 * 456 + 70 = 12382 words, which the compact form shows as "12.4K".
  auto stats = hub::hub_stats();
  ASSERT_TRUE(stats) << stats.error();
  // 70 words on the last two days and 27 long rows of 456 words; five days in a row.
  EXPECT_EQ(stats->dump(), R"({"words":"12.4K","wpm":143,"streak":5})");
  auto page = hub::hub_history("", 0);
  ASSERT_TRUE(page);
  // Each true adds 1. All 35 rows fit on the first page, so this counts the failed rows of the
  // whole history.
  int failed = 0;
  for (const auto& r : (*page)["rows"]) failed += r["failed"].get<bool>();
  EXPECT_EQ(failed, 1);

  // The changed word makes the second run visible: the vocabulary is overwritten, while the row
  // count must stay at 35.
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.words = {"changed"}; }));
  hub::prepare_hub_demo(false);
  EXPECT_EQ(rows(), 35) << "no rows into a history that has some";
  EXPECT_EQ(config::load_config().words.front(), "PageTally") << "the vocabulary is written again";

  // An empty demo over a seeded folder clears words, replacements and snippets but leaves the
  // history alone.
  hub::prepare_hub_demo(true);
  settings = config::load_config();
  EXPECT_TRUE(settings.words.empty());
  EXPECT_TRUE(settings.replacements.empty());
  EXPECT_TRUE(settings.snippets.empty());
  EXPECT_EQ(rows(), 35) << "--empty seeds nothing and removes nothing";
}

TEST_F(HubDemo, empty_seeds_nothing) {
  hub::prepare_hub_demo(true);
  EXPECT_EQ(rows(), 0);
}

TEST_F(HubDemo, commands_that_touch_the_desktop_only_log) {
  hub::prepare_hub_demo(false);
  webshell::FakeApp app;
  ASSERT_TRUE(app.create_window({.label = "main"}));
  EXPECT_EQ(hub::hub_info()["demo"], true);
  ASSERT_TRUE(hub::hub_copy("x"));
  hub::hub_paste({&app, "main"}, "y");
  hub::open_data_folder();
  // Outside the demo hub_paste hides the window first, so a visible window shows that the demo
  // turns back before that step.
  EXPECT_TRUE(app.window("main")->visible) << "the paste leaves the hub up";
  EXPECT_TRUE(desktop->opened().empty());
  EXPECT_EQ(desktop->item_count(), 0u);
  for (const char* line : {"hub demo: copy ignored", "hub demo: paste ignored", "hub demo: open folder ignored"}) {
    EXPECT_NE(log_text().find(line), std::string::npos) << line;
  }
  // The whole page is compared before and after, so a retry that changed a text or a flag in any
  // row would fail.
  auto before = hub::hub_history("", 0);
  auto retry = hub::hub_retry(1);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error(), "hub demo: retry ignored");
  EXPECT_EQ(hub::hub_history("", 0), before);
}

// Takes the place of the function that starts the microphone thread; being called at all fails the
// test.
bool no_start(std::string, std::uint32_t) {
  ADD_FAILURE() << "the demo starts no microphone test";
  return true;
}

TEST_F(HubDemo, the_setup_commands_answer_canned_values) {
  // Must be in place before ob_mic(true), or a real microphone test could start.
  onboarding::set_mic_thread_starter(no_start);
  // The level must still answer "blocked": false although access is denied, which shows that the
  // demo does not ask the desktop.
  desktop->set_microphone_authorization(static_cast<std::int64_t>(platform::MicAuthorization::Denied));
  onboarding::ob_mic(true);
  EXPECT_EQ(onboarding::ob_level().dump(), R"({"level":0.0,"none":false,"blocked":false})");
  onboarding::ob_mic(false);
  onboarding::set_mic_thread_starter(nullptr);

  // Finishing the setup creates a login item. The demo's item has a label of its own, so the entry
  // of a normal install is not touched.
  ASSERT_TRUE(onboarding::ob_state("done", true));
  EXPECT_TRUE(settings::login_item_exists(true)) << "under the demo label";
  EXPECT_FALSE(settings::login_item_exists(false));
  ASSERT_TRUE(settings::set_login_item(true, false));
}

TEST_F(HubDemo, show_hub_only_shows) {
  webshell::FakeApp app;
  ASSERT_TRUE(app.create_window({.label = "main", .visible = false, .focused = false}));
  ASSERT_TRUE(app.minimize("main"));
  // Outside the demo the same call also gives the window the focus; here it must come up without
  // taking it.
  hub::show_hub(app);
  auto w = app.window("main");
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->focused);
}

TEST_F(HubDemo, the_setup_step_makes_the_hub_alone_full_size_off_every_screen) {
  auto app = std::make_shared<webshell::FakeApp>();
  // setup_app works on a window that already exists, so the test first creates the manifest's
  // first window, as the later lookup of "main" expects.
  ASSERT_TRUE(app->create_window(orvel::window_options(orvel::app_manifest().windows.at(0))));
  orvel::StartOptions options;
  options.hub_demo = true;
  ASSERT_TRUE(orvel::setup_app(options, app));
  auto hub = app->window("main");
  ASSERT_TRUE(hub);
  EXPECT_TRUE(hub->visible);
  EXPECT_FALSE(hub->focused);
  EXPECT_EQ(hub->size, (webshell::Size{1366, 858}));
  // The window counts as visible but lies far outside the screens. The bar, the polish window and
  // the tray icon are not made at all.
  EXPECT_EQ(hub->position, (webshell::Point{-20000, -20000}));
  EXPECT_FALSE(app->has_window("bar"));
  EXPECT_FALSE(app->has_window("polish"));
  EXPECT_FALSE(app->tray());
  // Even after setup the shared handle stays empty in the demo, so code that asks for the app
  // through it finds none.
  EXPECT_EQ(runtime::shared_app_handle().get(), nullptr);
}

TEST(DemoExitTimer, ends_after_120_seconds_on_its_clock_or_not_at_all_when_stopped) {
  base::FakeClock clock;
  // Declared before the thread that writes to it, so it is destroyed after the thread's destructor
  // has joined.
  std::atomic<bool> ended{false};
  std::jthread timer([&](std::stop_token stop) {
    (void)orvel::run_exit_timer(clock, stop, 120s, [&] { ended = true; });
  });
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  // The clock may move only once the timer sleeps on it. Moved earlier, the timer would count its
  // 120 s from the later time and the last step would not reach the end.
  clock.advance(119s);
  // Real time, not clock time: it gives a timer that wrongly woke at 119 s a chance to set the
  // flag before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ended);
  clock.advance(1s);
  // The flag is read after the join, so the callback has surely finished: 119 + 1 = 120 s.
  timer.join();
  EXPECT_TRUE(ended);

  std::atomic<bool> stopped_end{false};
  std::jthread stopped([&](std::stop_token stop) {
    EXPECT_FALSE(orvel::run_exit_timer(clock, stop, 120s, [&] { stopped_end = true; }));
  });
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  // The clock does not move here, so only the stop request can end the sleep. The timer then
  // returns false and leaves the callback uncalled.
  stopped.request_stop();
  stopped.join();
  EXPECT_FALSE(stopped_end);
}

}  // namespace
