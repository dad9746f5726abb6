/*
 * Exercises the box that rewrites selected text: its window and placement, the request to the
 * relay, and the return of the result to the application it came from. A request takes the
 * selection, application and title from the process-wide state behind polish_state_mutex and sends
 * them with the user's settings to a fake relay. Replacing hides the window, brings the target
 * application back on a background thread and pastes there, or leaves the text on the clipboard
 * when that fails. Because state, clock and shared window outlive a test, the tests put the state
 * in place before they act and wait for background work before they take the clock away.
 */
#include "polish/polish.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/background.h"
#include "platform/sim/sim_desktop.h"
#include "runtime/jobs.h"
#include "support/fake_llm.h"
#include "support/fake_llm_settings.h"
#include "support/fake_relay.h"
#include "webshell/fake.h"

namespace {

using base::Json;
using support::HttpAnswer;

// The one app handle of this test program, holding the window "polish".
webshell::FakeApp& shared_fake_app() {
  // A function-local static, so the window and the handle are set up once, on first use. Tests
  // that share the window see what earlier ones did to it and therefore set its visibility or
  // scale before checking.
  static std::shared_ptr<webshell::FakeApp> app = [] {
    auto a = std::make_shared<webshell::FakeApp>();
    EXPECT_TRUE(polish::create_polish_window(*a));
    EXPECT_TRUE(runtime::shared_app_handle().set(a));
    return a;
  }();
  return *app;
}

// Replaces the whole state, so a selection or pending text left by another test goes too. It takes
// the mutex itself; don't call it while holding the lock.
void reset_state(std::int64_t pid = 0, bool demo = false) {
  std::lock_guard lock(polish::polish_state_mutex());
  auto& p = polish::polish_state_unlocked();
  p = polish::PolishState{};
  p.pid = pid;
  p.demo = demo;
}

TEST(PolishGeometry, SizesAndPlacesTheWindowInDevicePixels) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // The four numbers are left, top, right and bottom. At scale 2 a height of 236 gives a size of
  // 480 * 2 = 960 by (236 + 40) * 2 = 552; x is (0 + 2880 - 960) / 2 = 960 and y is 1750 - 552 -
  // 80 = 1118, the gap below being 40 * 2.
  const desktop::WorkArea retina{0, 50, 2880, 1750};
  struct Row {
    const char* name;
    double h;
    double scale;
    desktop::WorkArea area;
    bool demo;
    polish::PolishGeometry expected;
  };
  // The bad inputs matter because the height is a double: NaN and negative values must end at one
  // pixel and huge ones at the largest 32-bit integer. The position must survive that as well, so
  // y doesn't go above the area's top.
  const Row rows[] = {
      {"scale 2 case", 236, 2.0, retina, false, {{960, 552}, {960, 1118}}},
      // (201 + 40) * 1.5 = 361.5 rounds up; the gap is 60.
      {"a half rounds up at scale 1.5", 201, 1.5, {0, 0, 1920, 1080}, false, {{720, 362}, {600, 658}}},
      {"taller than the area sits at its top", 2000, 1.0, {10, 30, 1450, 900}, false, {{480, 2040}, {490, 30}}},
      {"demo resizes but stays off-screen", 236, 2.0, retina, true, {{960, 552}, {-20000, -20000}}},
      {"no scale counts as 1", 100, std::nan(""), {0, 0, 1440, 900}, false, {{480, 140}, {480, 720}}},
      {"NaN height gives one pixel", std::nan(""), 1.0, {0, 0, 1440, 900}, false, {{480, 1}, {480, 859}}},
      {"negative height gives one pixel", -500, 1.0, {0, 0, 1440, 900}, false, {{480, 1}, {480, 859}}},
      {"infinite height saturates and stays at the top", INFINITY, 1.0, {0, 20, 1440, 900}, false,
       {{480, kMax}, {480, 20}}},
      {"huge height saturates", 1e300, 2.0, retina, false, {{960, kMax}, {960, 50}}},
      {"odd remainder divides toward zero", 0, 1.0, {0, 0, 1001, 900}, false, {{480, 40}, {260, 820}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto g = polish::polish_geometry(row.h, row.scale, row.area, row.demo);
    EXPECT_EQ(g.size, row.expected.size);
    EXPECT_EQ(g.position, row.expected.position);
  }
}

// Works on a FakeApp of its own, since the shared one already holds a window named "polish" and
// would refuse another.
TEST(PolishWindow, IsCreatedHiddenAndMayTakeTheFocusWhenShown) {
  webshell::FakeApp app;
  ASSERT_TRUE(polish::create_polish_window(app));
  auto w = app.window("polish");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->options.url, "polish.html");
  EXPECT_EQ(w->options.title, "Polish");
  EXPECT_EQ(w->size, (webshell::Size{480, 300}));
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->options.decorations);
  EXPECT_TRUE(w->options.transparent);
  EXPECT_TRUE(w->options.always_on_top);
  EXPECT_FALSE(w->options.resizable);
  EXPECT_FALSE(w->options.shadow);
  // It doesn't take the focus on creation, but an explicit focus after showing must work, as
  // checked below.
  EXPECT_FALSE(w->options.focused);
  EXPECT_TRUE(w->options.skip_taskbar);
  EXPECT_TRUE(w->options.commands.permits("polish_run"));
  // The window may read the settings but not change them.
  EXPECT_TRUE(w->options.commands.permits("settings_get"));
  EXPECT_FALSE(w->options.commands.permits("settings_set"));
  ASSERT_TRUE(app.show("polish"));
  ASSERT_TRUE(app.focus("polish"));
  EXPECT_TRUE(app.window("polish")->focused);
  EXPECT_FALSE(polish::create_polish_window(app)) << "a second window of that name is refused";
}

TEST(PolishWindow, DemoSeedsTheTextAndShowsTheWindowOffScreen) {
  reset_state();
  webshell::FakeApp app;
  ASSERT_TRUE(polish::create_polish_window(app, std::string("  some text ")));
  auto w = app.window("polish");
  ASSERT_TRUE(w);
  // Visible and yet off-screen: the demo really shows the window, but at the position
  // polish_geometry gives for demo mode.
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->position, (webshell::Point{-20000, -20000}));
  {
    // Locked in a block of its own, so the mutex is free again before polish_take works on the
    // same state.
    std::lock_guard lock(polish::polish_state_mutex());
    const auto& p = polish::polish_state_unlocked();
    EXPECT_TRUE(p.demo);
    EXPECT_EQ(p.selected, "  some text ");
  }
  EXPECT_EQ(polish::polish_take(), "  some text ");
  EXPECT_EQ(polish::polish_take(), std::nullopt);
  // A demo flag left set would make a later replace do nothing but log.
  reset_state();
}

TEST(PolishCommands, SizeResizesAndPlacesTheSharedWindow) {
  auto& app = shared_fake_app();
  reset_state();
  app.set_scale("polish", 1.0);
  polish::polish_size(100);
  auto w = app.window("polish");
  ASSERT_TRUE(w);
  // At scale 1 a height of 100 gives 100 + 40 = 140 pixels.
  EXPECT_EQ(w->size, (webshell::Size{480, 140}));
  // The work area depends on the desktop in force, so the expected position is worked out from it
  // instead of being written down.
  const auto area = desktop::screen_visible_rect();
  EXPECT_EQ(w->position, polish::polish_geometry(100, 1.0, area, false).position);
  reset_state(0, true);
  polish::polish_size(100);
  EXPECT_EQ(app.window("polish")->position, (webshell::Point{-20000, -20000}));
  reset_state();
}

// Fixture for requests. `env` is built from `relay`, so it must stay declared after it: members
// are built in order and destroyed in reverse, which keeps the relay alive for as long as `env`
// refers to it.
class PolishRelay : public ::testing::Test {
 protected:
  support::ScratchSettings scratch;
  support::FakeRelay relay;
  support::ScopedRelayEnv env{relay};
  void SetUp() override {
    support::install_fake_llm(relay);
    auto config = config::default_config();
    config.account_token = "test-key";
    config.words = {"Orvel", "Zed"};
    config.user_name = "Ann";
    scratch.write(config);
    std::lock_guard lock(polish::polish_state_mutex());
    auto& p = polish::polish_state_unlocked();
    p = polish::PolishState{};
    // The blanks around the text are deliberate input for the check that the selection is sent
    // untouched.
    p.selected = "  hello there \n";
    p.app = "firefox";
    p.title = "Inbox - Gmail";
  }
};

TEST_F(PolishRelay, RunSendsTheBodyInKeyOrderAndAnswersTheTrimmedRewrite) {
  support::set_llm_answer(relay, "polish", HttpAnswer::json({{"text", "  Hello there.\n"}}));
  auto answer = polish::polish_run("  make it formal  ");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Hello there.");
  const auto bodies = support::llm_bodies(relay, "polish");
  ASSERT_EQ(bodies.size(), 1u);
  // The selection goes out with its blanks while the instruction and the answer are trimmed.
  // "firefox" is sent as "Firefox", and the title "Inbox - Gmail" isn't sent itself but shows in
  // the category "email".
  const Json expected = {
      {"text", "  hello there \n"}, {"instruction", "make it formal"},
      {"app", "Firefox"},           {"category", "email"},
      {"style", "formal"},          {"words", Json::array({"Orvel", "Zed"})},
      {"language", "en"},           {"user_name", "Ann"},
      {"task", "polish"},
  };
  // Compares the dumped text, so the order of the keys counts as well as their values.
  EXPECT_EQ(bodies[0].dump(), expected.dump());
}

TEST_F(PolishRelay, AnswersWithoutTextOrWithAnErrorFailWithOneTextAndLogOnlyTheError) {
  struct Row {
    const char* name;
    HttpAnswer answer;
    // Must appear in the log; for the relay error just the prefix is checked, not the wording that
    // follows.
    std::string logged;
  };
  const Row rows[] = {
      {"blank text", HttpAnswer::json({{"text", "  \n "}}), "polish failed: the relay sent no text"},
      {"numeric text", HttpAnswer::json({{"text", 5}}), "polish failed: the relay sent no text"},
      {"no text at all", HttpAnswer::json(Json::array()), "polish failed: the relay sent no text"},
      {"relay error", HttpAnswer::json(500, {{"error", "boom"}}), "polish failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each row with no log, so a line from an earlier row can't satisfy the check.
    std::filesystem::remove(scratch.dir() / "vesk.log");
    support::set_llm_answer(relay, "polish", row.answer);
    auto answer = polish::polish_run("shorter");
    ASSERT_FALSE(answer);
    // The user sees the same text whatever went wrong; the cause goes to the log alone.
    EXPECT_EQ(answer.error(), "Couldn't polish this. Check your internet and try again.");
    const auto log = scratch.log_text();
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("hello there"), std::string::npos) << "the selection is never logged";
    EXPECT_EQ(log.find("shorter"), std::string::npos) << "the instruction is never logged";
  }
}

// A fake clock that runs a hook on every wait, so a test can change the desktop
// between the tries of the paste thread.
class HookClock final : public base::Clock {
 public:
  // Called on the thread that waits, before the wait itself, so a change made here is in place
  // when the waiting code goes on.
  std::function<void(base::Duration)> on_sleep;
  base::MonoTime now() const override { return inner_.now(); }
  std::chrono::system_clock::time_point unix_now() const override { return inner_.unix_now(); }
  bool sleep_for(base::Duration d, std::stop_token stop = {}) override {
    if (on_sleep) on_sleep(d);
    return inner_.sleep_for(d, stop);
  }
  base::Duration real_slice(base::MonoTime deadline) const override { return inner_.real_slice(deadline); }

 private:
  base::FakeClock inner_{true};
};

class PolishReturn : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::install_sim_desktop();
    target_ = sim_->add_app("gedit", "notes");
    // The range 0 to 8 covers all of "old text", so a paste replaces the whole field.
    sim_->set_focused_field(target_, platform::SimField{.text = "old text", .selection = platform::AxRange{0, 8}});
    // The box's own application is in front, so a paste reaches the target only after that has
    // been activated again.
    sim_->set_frontmost(sim_->add_app("orvel"));
    polish::set_polish_clock(clock_);
  }
  void TearDown() override {
    // Background threads use clock_, a member of this fixture, so they must have ended before the
    // clock is swapped back and the member destroyed.
    EXPECT_TRUE(base::wait_background_idle(std::chrono::seconds(10)));
    polish::set_polish_clock(base::system_clock());
  }
  std::string typed() const { return sim_->focused_field(target_)->text; }
  // Gives the first plain text entry found, or nothing when the pasteboard holds none, which is
  // different from holding an empty text.
  std::optional<std::string> clipboard() const {
    for (const auto& item : sim_->pasteboard_items()) {
      for (const auto& [type, bytes] : item.types) {
        if (type == platform::kPlainTextType) return std::string(bytes.begin(), bytes.end());
      }
    }
    return std::nullopt;
  }
  std::string log() const { return scratch_.log_text(); }

  support::ScratchSettings scratch_;
  std::shared_ptr<platform::SimDesktop> sim_;
  std::int64_t target_ = 0;
  HookClock clock_;
};

// The hook counts each 80 ms wait as one more try and lets activation succeed from the second 50
// ms wait on. One 80 ms wait falls between the two short ones, so the count ends at 1 + 1 = 2.
TEST_F(PolishReturn, TheApplicationBackOnTheThirdTryGetsThePaste) {
  sim_->set_activation_fails(true);
  int short_waits = 0, tries = 1;  // the first try, before the thread
  clock_.on_sleep = [&](base::Duration d) {
    if (short_waits == 2) return;  // back: the paste's own waits follow
    tries += d == std::chrono::milliseconds(80);
    if (d == std::chrono::milliseconds(50) && ++short_waits == 2) sim_->set_activation_fails(false);
  };
  // Called directly instead of through polish_replace, so it runs on this thread and the hook's
  // counters need no locking.
  polish::polish_paste_thread("New text", target_, false, clock_);
  EXPECT_EQ(tries, 2) << "the third try, now under way, brings it back";
  EXPECT_EQ(typed(), "New text");
  EXPECT_NE(log().find("polish: replaced with 8 chars"), std::string::npos) << log();
}

TEST_F(PolishReturn, AGoneApplicationLeavesTheTextOnTheClipboardAfterElevenTries) {
  sim_->remove_app(target_);
  int activations = 1;  // the first, before the thread
  // The comparison adds 1 for an 80 ms wait and 0 for another. Ten such waits and the first try
  // make the eleven expected below.
  clock_.on_sleep = [&](base::Duration d) { activations += d == std::chrono::milliseconds(80); };
  polish::polish_paste_thread("Rewritten", target_, false, clock_);
  EXPECT_EQ(activations, 11);
  EXPECT_EQ(clipboard(), "Rewritten");
  EXPECT_NE(log().find("polish: could not return to the app, text left on the clipboard"), std::string::npos)
      << log();
}

TEST_F(PolishReturn, ReplaceHidesTheBoxAndPastesOnItsOwnThread) {
  auto& app = shared_fake_app();
  // Shown first, so that finding it hidden afterwards is the work of polish_replace.
  ASSERT_TRUE(app.show("polish"));
  reset_state(target_);
  polish::polish_replace("Better text");
  EXPECT_FALSE(app.window("polish")->visible);
  // The paste runs in the background; the field may still hold the old text until that work has
  // ended.
  ASSERT_TRUE(base::wait_background_idle(std::chrono::seconds(10)));
  EXPECT_EQ(typed(), "Better text");
}

TEST_F(PolishReturn, DemoReplaceOnlyLogsAndCloseLeavesTheApplicationAlone) {
  auto& app = shared_fake_app();
  reset_state(target_, true);
  polish::polish_replace("Better text");
  // Waits even though no paste is expected: otherwise a wrongly started one might finish after the
  // check and go unnoticed.
  ASSERT_TRUE(base::wait_background_idle(std::chrono::seconds(10)));
  EXPECT_EQ(typed(), "old text");
  EXPECT_NE(log().find("polish demo: replace ignored"), std::string::npos) << log();

  reset_state(target_);
  const auto front = sim_->frontmost_pid();
  ASSERT_TRUE(app.show("polish"));
  // Closing only hides the window here: the front application stays the same and no key is posted,
  // so nothing can be pasted.
  polish::polish_close();
  EXPECT_FALSE(app.window("polish")->visible);
  EXPECT_EQ(sim_->frontmost_pid(), front);
  EXPECT_EQ(typed(), "old text");
  EXPECT_TRUE(sim_->posted_events().empty());
  reset_state();
}

TEST(PolishCommands, TakeAnswersThePendingSelectionOnce) {
  reset_state();
  {
    std::lock_guard lock(polish::polish_state_mutex());
    // `pending` is the text the window collects once through polish_take; it is separate from
    // `selected`, which polish_run sends. After the first take there is nothing left to answer.
    polish::polish_state_unlocked().pending = "picked";
  }
  EXPECT_EQ(polish::polish_take(), "picked");
  EXPECT_EQ(polish::polish_take(), std::nullopt);
}

}  // namespace
