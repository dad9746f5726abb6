/*
 * Runs queued tasks on threads that spawn starts as they are needed. One mutex guards the queue,
 * the idle count and the worker list, and each worker loops in work(), taking the oldest task
 * first.
 */
#include "webshell/task_pool.h"

#include <exception>

#include <fmt/format.h>

#include "base/log.h"

namespace webshell {

TaskPool::TaskPool(unsigned most_workers) : most_workers_(most_workers == 0 ? 1 : most_workers) {}

TaskPool::~TaskPool() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mutex_);
    workers = std::move(workers_);
  }
  // Stopped and joined without the mutex held, since a worker must lock it again to leave its
  // wait.
  for (auto& w : workers) w.request_stop();
  wake_.notify_all();
  workers.clear();  // joins
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // A new worker only when every started one is busy.
    if (queue_.size() > idle_ && workers_.size() < most_workers_) {
      workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
  }
  wake_.notify_one();
}

void TaskPool::work(std::stop_token stop) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // Counted only while waiting: with one idle worker and two queued tasks, spawn starts
      // another thread.
      ++idle_;
      bool got = wake_.wait(lock, stop, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      base::log_line(fmt::format("task failed: {}", e.what()));
    } catch (...) {
      base::log_line("task failed");
    }
  }
}

}  // namespace webshell
