#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "main/manifest.h"
#include "runtime/jobs.h"
#include "settings/settings.h"
#include "update_fixture.h"
#include "webshell/fake.h"

using update::PhaseKind;
using update::UpdatePhase;
using namespace std::chrono_literals;

namespace update_test {
namespace {

class State : public UpdateTest {};

TEST_F(State, an_untouched_store_reads_up_to_date_with_the_settings_auto_and_no_check_yet) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    settings([&](config::Config& c) { c.auto_update = on; });
    base::Json want = {{"state", "uptodate"}, {"version", ""}, {"pct", 0},   {"msg", ""},
                       {"current", "0.9.9"},  {"busy", false}, {"auto", on}, {"checked", false}};
    EXPECT_EQ(update::update_state_json().dump(), want.dump());
  }
}

// "Up to date" is known only once a check has answered, whatever its answer.
TEST_F(State, a_check_counts_as_run_once_it_answered) {
  struct Case {
    const char* name;
    UpdatePhase answer;
  } cases[] = {
      {"up to date", UpdatePhase::uptodate()},
      {"failed", UpdatePhase::failed("Couldn't check for updates")},
      {"downloading", UpdatePhase::downloading(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::reset_update_store_for_tests();
    update::set_update_state(UpdatePhase::checking());
    EXPECT_EQ(update::update_state_json()["checked"], false) << "still asking";
    update::set_update_state(c.answer);
    EXPECT_EQ(update::update_state_json()["checked"], true);
    update::set_update_state(UpdatePhase::checking());
    EXPECT_EQ(update::update_state_json()["checked"], true) << "a later check keeps it";
  }
  update::reset_update_store_for_tests();
}

TEST_F(State, each_phase_fills_only_its_own_key) {
  struct Case {
    UpdatePhase phase;
    const char* state;
    const char* version;
    int pct;
    const char* msg;
  } cases[] = {
      {UpdatePhase::checking(), "checking", "", 0, ""},       {UpdatePhase::downloading(37), "downloading", "", 37, ""},
      {UpdatePhase::ready("1.2.3"), "ready", "1.2.3", 0, ""}, {UpdatePhase::installing(), "installing", "", 0, ""},
      {UpdatePhase::failed("nope"), "failed", "", 0, "nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    update::set_update_state(c.phase);
    auto j = update::update_state_json();
    EXPECT_EQ(j["state"], c.state);
    EXPECT_EQ(j["version"], c.version);
    EXPECT_EQ(j["pct"], c.pct);
    EXPECT_EQ(j["msg"], c.msg);
    EXPECT_EQ(update::pending_update_version().has_value(), c.phase.kind == PhaseKind::Ready);
  }
}

TEST_F(State, busy_lasts_four_whole_seconds_after_a_refusal) {
  make_ready("1.0.0");
  bar::bar_set_phase(bar::BarPhase::thinking());
  auto refused = update::install_update();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Finish your dictation first");
  EXPECT_EQ(update::shown_update_phase(), UpdatePhase::ready("1.0.0"));
  EXPECT_TRUE(update::update_state_json()["busy"]);
  // The end of the window is exclusive: at 3990 ms the store is still busy, at exactly 4000 ms it
  // no longer is.
  clock.advance(3990ms);
  EXPECT_TRUE(update::update_state_json()["busy"]);
  clock.advance(10ms);
  EXPECT_FALSE(update::update_state_json()["busy"]);
}

TEST_F(State, a_refusal_time_in_the_future_counts_as_just_now) {
  // This demo value records a refusal that lies ahead of the clock. Busy then lasts until the
  // clock has caught up and the usual four seconds have passed: still true after 3603 s, over at
  // 3604 s, which is 3600 + 4.
  update::apply_update_demo("busy");
  EXPECT_TRUE(update::update_state_json()["busy"]);
  clock.advance(3603s);
  EXPECT_TRUE(update::update_state_json()["busy"]) << "3604 s in all";
  clock.advance(1s);
  EXPECT_FALSE(update::update_state_json()["busy"]);
}

TEST_F(State, the_demo_table) {
  struct Case {
    const char* value;
    const char* state;
    const char* version;
    int pct;
    const char* msg;
    bool busy;
  } cases[] = {
      {"checking", "checking", "", 0, "", false},
      {"downloading", "downloading", "", 42, "", false},
      {"ready", "ready", "0.9.2", 0, "", false},
      {"busy", "ready", "0.9.2", 0, "", true},
      {"failed", "failed", "", 0, "Couldn't update. We'll try again later.", false},
      {"something else", "uptodate", "", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A demo phase outlives later phase changes, so each row needs a clean store. Even the unknown
    // value covers the real phase: the last row shows uptodate while the real phase is checking.
    update::reset_update_store_for_tests();
    update::apply_update_demo(c.value);
    // The real phase moves underneath; the demo phase stays shown.
    update::set_update_state(UpdatePhase::checking());
    auto j = update::update_state_json();
    EXPECT_EQ(j["state"], c.state);
    EXPECT_EQ(j["version"], c.version);
    EXPECT_EQ(j["pct"], c.pct);
    EXPECT_EQ(j["msg"], c.msg);
    EXPECT_EQ(j["busy"], c.busy);
    EXPECT_EQ(update::real_update_phase(), UpdatePhase::checking());
  }
}

TEST_F(State, the_demo_comes_from_the_environment_only_when_set) {
  {
    // The unset case has to run first, because a demo phase once applied would hide the checking
    // set below.
    support::ScopedEnv unset("VESK_UPDATE_DEMO", std::nullopt);
    update::apply_update_demo_from_env();
    update::set_update_state(UpdatePhase::checking());
    EXPECT_EQ(update::update_state_json()["state"], "checking");
  }
  support::ScopedEnv set("VESK_UPDATE_DEMO", "ready");
  update::apply_update_demo_from_env();
  // The pending version follows the shown phase: the demo's 0.9.2 is reported although the real
  // phase is still checking and nothing was downloaded.
  EXPECT_EQ(update::pending_update_version(), "0.9.2");
}

TEST_F(State, ready_refreshes_the_tray_only_with_a_published_handle_and_outside_the_lock) {
  int refreshed = 0;
  // The hook holds a reference to a local counter; TearDown replaces it with an empty one, so no
  // later test can call it after the counter is gone.
  update::set_refresh_tray_menu([&] {
    ++refreshed;
    // Called outside the store's lock: reading the state here does not deadlock.
    (void)update::pending_update_version();
  });
  // The test program publishes no handle: the hook stays idle.
  update::set_update_state(UpdatePhase::ready("1.0.0"));
  EXPECT_EQ(refreshed, 0);
}

struct InstallCase {
  const char* name;
  std::function<void()> arrange;
  const char* error;  // nullptr: success
};

TEST_F(State, install_refusals_and_failures) {
  std::vector<InstallCase> cases = {
      {"the bar thinks", [] { bar::bar_set_phase(bar::BarPhase::thinking()); }, "Finish your dictation first"},
      {"the bar listens", [] { bar::bar_set_phase(bar::BarPhase::listening(false)); }, "Finish your dictation first"},
      {"an error text is still shown", [] { bar::bar_set_phase(bar::BarPhase::error("No mic found")); },
       "Finish your dictation first"},
      {"a hot-key dictation is active",
       [] {
         auto [tx, rx] = base::channel<runtime::HotkeyAction>();
         hotkeys::fill_hook_state(std::move(tx), {});
         hotkeys::with_hook_state([](hotkeys::HookState& s) { s.active = true; });
       },
       "Finish your dictation first"},
      {"nothing downloaded", [] { update::apply_update_demo("ready"); }, "nothing to install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::reset_update_store_for_tests();
    bar::bar_set_phase(bar::BarPhase::idle());
    hotkeys::clear_hook_state();
    c.arrange();
    auto before = update::shown_update_phase();
    auto got = update::install_update();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(update::shown_update_phase(), before) << "the phase is not changed";
    EXPECT_TRUE(fake.installs().empty());
    EXPECT_EQ(update::update_state_json()["busy"], std::string(c.error) == "Finish your dictation first");
  }
}

TEST_F(State, the_hub_demo_refuses_with_demo) {
  // The demo flag stays for the process: check it in a child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child makes a real download ready first, so the refusal can't come from an empty store. It
  // reports through its exit code, 0 only if the error is "demo" and the updater was not called,
  // and _Exit leaves without running static destructors.
  EXPECT_EXIT(
      {
        runtime::set_demo_flag();
        make_ready("1.0.0");
        auto got = update::install_update();
        std::_Exit(!got && got.error() == "demo" && fake.installs().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(State, a_failed_install_puts_the_update_back_for_the_next_try) {
  make_ready("1.0.0");
  fake.set_install(base::fail("disk full"));
  auto first = update::install_update();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Couldn't update. We'll try again later.");
  EXPECT_EQ(update::real_update_phase(), UpdatePhase::failed("Couldn't update. We'll try again later."));
  EXPECT_FALSE(update::install_under_way());
  EXPECT_NE(log_text().find("update: install failed: disk full"), std::string::npos);
  // The stamp written for the install survives its failure. At the next start
  // note_version_at_start uses such a stamp to tell whether the version really changed.
  auto c = config::load_config();
  ASSERT_TRUE(c.update_installing);
  EXPECT_EQ(c.update_installing->version, "1.0.0");
  EXPECT_EQ(c.update_installing->at, clock.unix_seconds());

  // The retry needs no new check: the phase is failed, yet the kept version and bytes are
  // installed again. The fake records failed attempts too, hence two entries.
  fake.set_install(base::Result<void>());
  ASSERT_TRUE(update::install_update());
  ASSERT_EQ(fake.installs().size(), 2u);
  EXPECT_EQ(fake.installs()[1].update.version, "1.0.0");
  EXPECT_EQ(fake.installs()[1].bytes, (webshell::Bytes{7, 8, 9}));
}

TEST_F(State, an_install_without_a_handle_stays_installing_and_later_calls_succeed_at_once) {
  make_ready("1.0.0");
  ASSERT_TRUE(update::install_update());
  EXPECT_EQ(update::real_update_phase(), UpdatePhase::installing());
  EXPECT_TRUE(update::install_under_way());
  EXPECT_EQ(fake.restarts(), 0);
  EXPECT_NE(log_text().find("update: installing 1.0.0"), std::string::npos);
  // A second install and a check do nothing while the first is under way.
  update::keep_downloaded_update({release("1.0.1"), {1}});
  ASSERT_TRUE(update::install_update());
  EXPECT_TRUE(update::check_for_update(true));
  // The kept 1.0.1 would have given the second call something to install, so a count of one shows
  // that the install under way held it back.
  EXPECT_EQ(fake.installs().size(), 1u);
  EXPECT_EQ(fake.checks(), 0);
}

TEST_F(State, an_install_with_a_handle_ends_the_run_and_restarts_after_it) {
  make_ready("1.0.0");
  auto handle = std::make_shared<webshell::FakeApp>();
  ASSERT_TRUE(update::install_update(handle));
  EXPECT_EQ(handle->exit_code(), 0);
  EXPECT_EQ(fake.restarts(), 0) << "nothing starts while the run is ending";
  EXPECT_TRUE(update::restart_requested());
  EXPECT_EQ(update::real_update_phase(), UpdatePhase::installing());

  // The new program does not start: the previous one, back in place, starts instead.
  update::restart_into_update();
  EXPECT_EQ(fake.restarts(), 2);
  EXPECT_NE(log_text().find("update: restart failed: exec failed; starting the previous program"), std::string::npos);
  EXPECT_NE(log_text().find("update: the previous program did not start either: exec failed"), std::string::npos);
  EXPECT_FALSE(update::restart_requested());
  update::restart_into_update();
  EXPECT_EQ(fake.restarts(), 2) << "one restart per install";

  fake.set_restart(base::Result<void>{});
  update::reset_update_store_for_tests();
  make_ready("1.0.1");
  ASSERT_TRUE(update::install_update(std::make_shared<webshell::FakeApp>()));
  update::restart_into_update();
  EXPECT_EQ(fake.restarts(), 3) << "a restart that starts the new program is the last";
}

TEST_F(State, the_toast_comes_once_per_version) {
  make_ready("1.0.0");
  EXPECT_EQ(update::update_toast(), std::nullopt) << "not armed before the hub shows";
  update::arm_update_notice();
  // Reading the toast uses it up: the first call returns the version, the next returns nothing.
  EXPECT_EQ(update::update_toast(), "1.0.0");
  EXPECT_EQ(update::update_toast(), std::nullopt);
  update::arm_update_notice();
  EXPECT_EQ(update::update_toast(), std::nullopt) << "V was announced already";
  // The arming just above does not carry over to 1.1.0; a new version needs a notice armed after
  // it became ready.
  make_ready("1.1.0");
  EXPECT_EQ(update::update_toast(), std::nullopt) << "W waits for the hub to show";
  update::arm_update_notice();
  EXPECT_EQ(update::update_toast(), "1.1.0");
  EXPECT_EQ(update::update_toast(), std::nullopt);
}

TEST_F(State, the_version_bookkeeping_at_start) {
  using config::Stamp;
  const std::string V(settings::kVersion);
  const std::uint64_t now = clock.unix_seconds();
  struct Case {
    const char* name;
    std::string last_version;
    std::optional<Stamp> installing, seen, failed;
    // expected
    std::optional<Stamp> want_failed, want_seen;
    const char* log;  // a line that must appear, or nullptr
    bool saves;
  } cases[] = {
      {"first start ever", "", {}, {}, {}, {}, {}, nullptr, true},
      {"an install that took",
       "0.9.1",
       Stamp{V, 5},
       Stamp{V, 4},
       Stamp{"0.9.5", 3},
       Stamp{"0.9.5", 3},
       {},
       "updated 0.9.1 -> 0.9.9",
       true},
      {"an install that did not take",
       V,
       Stamp{"1.0.0", 5},
       Stamp{"1.0.0", 4},
       {},
       Stamp{"1.0.0", now},
       Stamp{"1.0.0", 4},
       "update to 1.0.0 failed",
       true},
      {"a stale seen stamp", V, {}, Stamp{"0.9.2", 4}, {}, {}, {}, nullptr, true},
      {"nothing to change", V, {}, Stamp{"1.0.0", 4}, {}, {}, Stamp{"1.0.0", 4}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data_ / "vesk.log");
    settings([&](config::Config& s) {
      s.last_version = c.last_version;
      s.update_installing = c.installing;
      s.update_seen = c.seen;
      s.update_failed = c.failed;
    });
    auto before = std::filesystem::last_write_time(data_ / "config.json");
    std::filesystem::last_write_time(data_ / "config.json", before - 1h);
    update::note_version_at_start();
    auto s = config::load_config();
    EXPECT_EQ(s.last_version, V);
    EXPECT_FALSE(s.update_installing);
    EXPECT_EQ(s.update_failed, c.want_failed);
    EXPECT_EQ(s.update_seen, c.want_seen);
    bool saved = std::filesystem::last_write_time(data_ / "config.json") != before - 1h;
    EXPECT_EQ(saved, c.saves);
    if (c.log) {
      EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
    }
    if (c.last_version.empty()) {
      EXPECT_EQ(log_text().find("updated"), std::string::npos);
    }
  }
}

TEST_F(State, the_running_version_has_one_source) {
  const std::string manifest = orvel::app_manifest().version;
  EXPECT_EQ(settings::kVersion, manifest);
  EXPECT_EQ(orvel::app_manifest().package.version, manifest);
  // The test program lives in <build>/tests/.
  auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  auto cache = base::read_file(build / "CMakeCache.txt");
  ASSERT_TRUE(cache);
  // The closing newline makes the match exact: without it 0.9.9 would also match a cached 0.9.90.
  EXPECT_NE(cache->find("CMAKE_PROJECT_VERSION:STATIC=" + manifest + "\n"), std::string::npos);
}

}  // namespace
}  // namespace update_test
