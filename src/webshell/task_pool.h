#pragma once
// A set of worker threads, started as work arrives up to a fixed number. Each
// task runs once; a task that throws is logged and the worker goes on.
// Destruction stops the workers after the task each one is running; tasks not
// started are dropped.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace webshell {

class TaskPool {
 public:
  explicit TaskPool(unsigned most_workers);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);

 private:
  void work(std::stop_token stop);

  const unsigned most_workers_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  unsigned idle_ = 0;
  std::vector<std::jthread> workers_;
};

}  // namespace webshell
