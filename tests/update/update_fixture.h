#pragma once
// A scratch data folder, a fake clock and a fake updater behind the update
// store; everything is put back afterwards.

#include <gtest/gtest.h>

#include "bar_state/bar_state.h"
#include "base/background.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "support/scratch.h"
#include "update/check.h"
#include "update/state.h"
#include "fake_updater.h"

namespace update_test {

class UpdateTest : public scratch::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    update::reset_update_store_for_tests();
    update::set_update_clock(clock);
    update::register_updater_plugin(plugin_of(fake));
    bar::bar_set_phase(bar::BarPhase::idle());
    hotkeys::clear_hook_state();
  }
  void TearDown() override {
    EXPECT_TRUE(base::wait_background_idle(std::chrono::seconds(30)));
    update::set_update_clock(base::system_clock());
    update::register_updater_plugin({});
    update::set_refresh_tray_menu({});
    update::reset_update_store_for_tests();
    bar::bar_set_phase(bar::BarPhase::idle());
    hotkeys::clear_hook_state();
    ScratchTest::TearDown();
  }

  void settings(const std::function<void(config::Config&)>& change) { ASSERT_TRUE(config::update_config(change)); }

  // An update downloaded and ready, as a check leaves it.
  void make_ready(const std::string& version) {
    update::keep_downloaded_update({release(version), {7, 8, 9}});
    update::set_update_state(update::UpdatePhase::ready(version));
  }

  base::FakeClock clock;
  webshell::FakeUpdater fake = scripted_updater();
};

}  // namespace update_test
