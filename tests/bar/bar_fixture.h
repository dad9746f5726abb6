#pragma once
// A bar window on the recording app, a scratch data folder, a fake clock, and
// the process-wide bar state reset around each test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "bar_state/bar_state.h"
#include "base/clock.h"
#include "webshell/fake.h"

namespace bar {

inline void reset_bar_state(base::Clock& clock) {
  {
    auto s = bar_state_lock();
    *s = BarState{};
    s->phase_time = clock.now();
  }
  set_bar_drawn(std::nullopt);
  for (auto* flag : {&bar_menu_open, &bar_drag_active, &bar_reload_settings, &bar_mic_probe, &backup_engine_used,
                     &bar_demo_active}) {
    *flag = false;
  }
}

// A 660x300 bar window on one 1440x900 primary monitor.
inline void open_bar_window(webshell::FakeApp& app) {
  ASSERT_TRUE(app.create_window({.label = "bar", .width = 660, .height = 300}));
  webshell::Monitor m;
  m.work_width = m.width = 1440;
  m.work_height = m.height = 900;
  m.primary = true;
  app.set_monitors({m});
}

class BarFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("orvel-bar-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(dir_);
    ::setenv("VESK_DATA_DIR", dir_.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(open_bar_window(app_));
    reset_bar_state(clock_);
  }
  void TearDown() override {
    reset_bar_state(clock_);
    std::filesystem::remove_all(dir_);
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  webshell::FakeApp app_;
  base::FakeClock clock_;
};

}  // namespace bar
