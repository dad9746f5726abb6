#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "webshell/task_pool.h"

namespace webshell {
namespace {

TEST(TaskPool, runs_tasks_side_by_side_off_the_calling_thread_and_survives_a_throw) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("orvel-pool-{}", ::getpid());
  std::filesystem::create_directories(dir);
  ::setenv("VESK_DATA_DIR", dir.c_str(), 1);  // the throw is logged there
  std::atomic<int> done{0};
  {
    TaskPool pool(2);
    std::latch both(2);
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{true};
    pool.spawn([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 2; ++i) {
      pool.spawn([&] {
        if (std::this_thread::get_id() == caller) elsewhere = false;
        both.arrive_and_wait();  // only returns when two tasks run at once
        ++done;
      });
    }
    both.wait();
    while (done < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(elsewhere);
  }
  EXPECT_EQ(done, 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace webshell
