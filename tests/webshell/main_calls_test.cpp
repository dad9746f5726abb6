/*
 * Exercises how MainCalls hands work to a main loop and blocks the caller until it has an answer.
 * Most tests call run_and_wait from a second thread while the test thread acts as the loop,
 * deciding when queued closures run and when end() is called. The order of those two steps selects
 * the outcome: work that has started is waited for, while work still queued or submitted after the
 * end fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "webshell/main_calls.h"

namespace webshell {
namespace {

// A main loop the test turns by hand: posted closures wait until run_queued().
class ManualLoop {
 public:
  // The returned closure keeps a pointer to this loop, so the loop must outlive every use of it.
  PostToMain post() {
    return [this](std::function<void()> work) {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
      }
      queued_.notify_all();
    };
  }
  void wait_for_queued(std::size_t n) {
    std::unique_lock lock(mutex_);
    queued_.wait(lock, [&] { return queue_.size() >= n; });
  }
  // Runs (and then destroys) what waits, as a loop's late dispatch would.
  void run_queued() {
    std::deque<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      // Swapping the queue out lets the work run without the mutex held, so a closure may post
      // again without deadlock. What it posts waits for the next call.
      ready.swap(queue_);
    }
    for (auto& work : ready) work();
  }
  std::size_t posted() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> queue_;
};

// Lives outside any test frame, so work that runs too late can record it even after its caller has
// returned.
std::atomic<bool> late_work_ran{false};

// A caller whose work writes to its own frame, which is gone once it returns.
base::Result<void> call_with_frame_work(MainCalls& calls, ManualLoop& loop, std::weak_ptr<int>& capture) {
  int on_the_callers_stack = 0;
  auto owned = std::make_shared<int>(7);
  // The weak pointer watches the capture without keeping it alive. The only strong reference moves
  // into the work below, so expiry shows that the work was destroyed.
  capture = owned;
  return calls.run_and_wait(
      [&on_the_callers_stack, owned = std::move(owned)] {
        late_work_ran = true;
        on_the_callers_stack = *owned;
      },
      loop.post());
}

TEST(MainCalls, the_work_runs_on_the_loop_and_the_caller_waits_for_it) {
  MainCalls calls;
  ManualLoop loop;
  int value = 0;
  auto result = std::async(std::launch::async, [&] { return calls.run_and_wait([&] { value = 42; }, loop.post()); });
  loop.wait_for_queued(1);
  // Posting alone must not run the work; value changes only once run_queued() is called.
  EXPECT_EQ(value, 0);
  loop.run_queued();
  EXPECT_TRUE(result.get().has_value());
  EXPECT_EQ(value, 42);
}

TEST(MainCalls, the_loop_ending_with_the_call_queued_fails_it_and_leaves_no_reference_behind) {
  MainCalls calls;
  ManualLoop loop;
  std::weak_ptr<int> capture;
  late_work_ran = false;
  auto result = std::async(std::launch::async, [&] { return call_with_frame_work(calls, loop, capture); });
  // Waiting first ensures that end() meets a queued call, not one refused on entry.
  loop.wait_for_queued(1);
  calls.end();
  // The loop may still dispatch the closure, before or after the caller wakes.
  loop.run_queued();
  auto answer = result.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "the main loop has ended");
  EXPECT_FALSE(late_work_ran);
  // The work and its captures were destroyed before the caller returned.
  EXPECT_TRUE(capture.expired());
}

TEST(MainCalls, after_the_end_calls_fail_at_once_without_queueing) {
  MainCalls calls;
  ManualLoop loop;
  calls.end();
  bool ran = false;
  auto answer = calls.run_and_wait([&] { ran = true; }, loop.post());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "the main loop has ended");
  EXPECT_EQ(loop.posted(), 0u);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(calls.ended());
}

TEST(MainCalls, work_that_already_runs_when_the_loop_ends_is_waited_for) {
  MainCalls calls;
  std::promise<void> started, release;
  auto release_future = release.get_future();
  int value = 0;
  std::jthread main_thread;
  // The thread is declared after the promises and value, so it is joined before they are
  // destroyed.
  PostToMain post = [&](std::function<void()> work) { main_thread = std::jthread(std::move(work)); };
  auto result = std::async(std::launch::async, [&] {
    return calls.run_and_wait(
        [&] {
          started.set_value();
          release_future.wait();
          value = 5;
        },
        post);
  });
  started.get_future().wait();
  // end() has to return while the work is still blocked, since the release comes from this same
  // thread afterwards.
  calls.end();
  release.set_value();
  EXPECT_TRUE(result.get().has_value());
  EXPECT_EQ(value, 5);
}

TEST(MainCalls, work_that_throws_fails_the_call_with_its_text) {
  MainCalls calls;
  // Runs the work inside the post call itself, so it has finished before the caller could start to
  // wait.
  PostToMain inline_post = [](std::function<void()> work) { work(); };
  auto answer = calls.run_and_wait([] { throw std::runtime_error("no window"); }, inline_post);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "main-thread work failed: no window");
}

}  // namespace
}  // namespace webshell
