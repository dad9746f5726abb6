/*
 * Checks that the pool runs tasks in parallel on its own threads, outlives a task that throws, and
 * grows to its limit and no further. The tasks report through atomics and are held in place by a
 * latch or a flag, so the overlap is forced and not left to timing.
 */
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
    // The pool may have two workers at most. If this throw cost one for good, the two tasks below
    // could never meet at the latch.
    pool.spawn([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 2; ++i) {
      pool.spawn([&] {
        if (std::this_thread::get_id() == caller) elsewhere = false;
        both.arrive_and_wait();  // only returns when two tasks run at once
        ++done;
      });
    }
    // The latch opens before the tasks count themselves done, so done is polled next. The latch
    // and elsewhere are destroyed before the pool, and the poll keeps the tasks from using them
    // after that.
    both.wait();
    while (done < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(elsewhere);
  }
  EXPECT_EQ(done, 2);
  std::filesystem::remove_all(dir);
}

TEST(TaskPool, starts_workers_as_work_waits_but_never_more_than_its_most) {
  std::atomic<int> running{0}, most{0}, done{0};
  std::atomic<bool> release{false};
  {
    TaskPool pool(3);
    for (int i = 0; i < 5; ++i) {
      pool.spawn([&] {
        int now = ++running;
        // Raises most to now unless it is already as high. A failed exchange reloads seen, so the
        // loop compares again with the newest value.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --running;
        ++done;
      });
    }
    while (running < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives a wrongly started fourth worker time to show itself before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(running, 3) << "the other two wait for a worker";
    release = true;
    while (done < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(most, 3);
}

}  // namespace
}  // namespace webshell
