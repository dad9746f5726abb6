#include "main/end_signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The signals reach the watch thread by name instead of ending the process,
// and once the watch is gone they end it again (the default comes back).
TEST(EndSignals, SigtermAndSigintReachTheWatchByName) {
  std::mutex mutex;
  std::vector<std::string> seen;
  {
    orvel::EndSignals watch([&](std::string_view name) {
      std::lock_guard lock(mutex);
      seen.emplace_back(name);
    });
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_EQ(std::raise(SIGINT), 0);
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mutex);
        if (seen.size() == 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"SIGTERM", "SIGINT"}));
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
