/*
 * Checks that jobs run one at a time on a single worker thread, in the order they were sent, and
 * that a job that throws does not hold up the next. Most tests hand lambdas to the process-wide
 * worker and then call drain, which sends one more job and waits for it, so the earlier ones have
 * finished before results are read. One test runs the worker's loop on a channel of its own
 * instead. The slot and the flag at the end are process-wide and are not cleared, so their test
 * counts on being first to fill them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file.h"
#include "runtime/jobs.h"

namespace {

using namespace std::chrono_literals;

// What the jobs did, in order, with the thread each ran on.
struct Trace {
  // Guards both lists, which grow together: the thread at an index is the one that added the event
  // at the same index.
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    threads.push_back(std::this_thread::get_id());
  }
};

// Waits until the worker has run everything submitted before it.
void drain() {
  // Works because jobs run in the order sent: once this one has run, so has everything before it.
  // Threads that submit jobs must therefore be joined before the call.
  std::promise<void> done;
  auto f = done.get_future();
  runtime::submit_job([&] { done.set_value(); });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
}

TEST(JobWorker, jobs_from_two_threads_run_one_after_another_in_the_order_sent) {
  Trace trace;
  // Each job logs its start and its end around a sleep. If two ran at once, their lines would mix,
  // such as "a1 start", "b1 start", "a1 end".
  auto job = [&](std::string name, std::chrono::milliseconds work) {
    return [&trace, name, work] {
      trace.add(name + " start");
      std::this_thread::sleep_for(work);
      trace.add(name + " end");
    };
  };
  // The threads take turns, so the order of the sends is known: a1, b1, a2.
  std::latch a1_sent(1), b1_sent(1);
  std::jthread a([&] {
    runtime::submit_job(job("a1", 30ms));
    a1_sent.count_down();
    b1_sent.wait();
    runtime::submit_job(job("a2", 0ms));
  });
  std::jthread b([&] {
    a1_sent.wait();
    runtime::submit_job(job("b1", 10ms));
    b1_sent.count_down();
  });
  a.join();
  b.join();
  drain();
  EXPECT_EQ(trace.events,
            (std::vector<std::string>{"a1 start", "a1 end", "b1 start", "b1 end", "a2 start", "a2 end"}));
}

TEST(JobWorker, simultaneous_first_submissions_share_one_worker) {
  Trace trace;
  constexpr int kThreads = 8;
  // Holds all eight threads until the last has arrived, so that their submissions come as close
  // together as possible. Their order stays open, so only the thread ids are compared.
  std::latch go(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        runtime::submit_job([&, i] { trace.add(std::to_string(i)); });
      });
    }
  }
  drain();
  ASSERT_EQ(trace.threads.size(), static_cast<std::size_t>(kThreads));
  for (auto id : trace.threads) EXPECT_EQ(id, trace.threads.front());
  EXPECT_NE(trace.threads.front(), std::this_thread::get_id());
}

TEST(JobWorker, a_throwing_job_is_logged_and_the_next_one_runs) {
  auto dir = std::filesystem::temp_directory_path() / ("orvel-jobs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
  std::atomic<bool> ran{false};
  runtime::submit_job([] { throw std::runtime_error("cue device gone"); });
  // Not derived from std::exception, so the worker has to survive this kind of throw as well.
  runtime::submit_job([] { throw 42; });
  runtime::submit_job([&] { ran = true; });
  drain();
  EXPECT_TRUE(ran);
  std::string log = base::read_file(dir / "vesk.log").value_or("");
  EXPECT_NE(log.find("cue device gone"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

TEST(JobWorker, the_loop_ends_when_every_sender_is_gone) {
  auto [tx, rx] = base::channel<runtime::Job>();
  int runs = 0;
  tx.send([&] { ++runs; });
  tx.send([&] { ++runs; });
  std::jthread worker(runtime::job_worker_loop, std::move(rx));
  // Drops the last sender. The two jobs already queued still run, and then the loop returns;
  // otherwise the join would hang.
  tx = {};
  worker.join();
  EXPECT_EQ(runs, 2);
}

TEST(Slots, filled_once_and_empty_until_then) {
  EXPECT_EQ(runtime::controller_sender().get(), nullptr);
  auto [tx, rx] = base::channel<runtime::HotkeyAction>();
  auto [tx2, rx2] = base::channel<runtime::HotkeyAction>();
  EXPECT_TRUE(runtime::controller_sender().set(tx));
  // The second set is refused and leaves the first sender in place, so the message below reaches
  // rx and not rx2.
  EXPECT_FALSE(runtime::controller_sender().set(tx2));
  ASSERT_NE(runtime::controller_sender().get(), nullptr);
  runtime::controller_sender().get()->send(runtime::HotkeyAction::PasteLast);
  EXPECT_EQ(rx.try_recv(), runtime::HotkeyAction::PasteLast);
  EXPECT_EQ(rx2.try_recv(), std::nullopt);

  EXPECT_FALSE(runtime::demo_flag());
  runtime::set_demo_flag();
  EXPECT_TRUE(runtime::demo_flag());
}

TEST(Messages, hotkey_actions_are_single_bytes_with_fixed_values) {
  static_assert(sizeof(runtime::HotkeyAction) == 1);
  struct Row {
    runtime::HotkeyAction action;
    int value;
    const char* name;
  };
  const Row rows[] = {
      {runtime::HotkeyAction::Start, 0, "Start"},         {runtime::HotkeyAction::Stop, 1, "Stop"},
      {runtime::HotkeyAction::Cancel, 2, "Cancel"},       {runtime::HotkeyAction::PasteLast, 3, "PasteLast"},
      {runtime::HotkeyAction::CopyLast, 4, "CopyLast"},   {runtime::HotkeyAction::Polish, 5, "Polish"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(static_cast<int>(row.action), row.value);
    EXPECT_EQ(runtime::hotkey_action_name(row.action), row.name);
  }
}

}  // namespace
