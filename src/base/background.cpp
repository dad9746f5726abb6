#include "base/background.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

namespace base {
namespace {

struct Live {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};

// Never destroyed: a thread may still be ending while the process exits.
Live& live() {
  static Live* l = new Live;
  return *l;
}

}  // namespace

void start_background(std::move_only_function<void()> fn) {
  Live& l = live();
  {
    std::lock_guard lock(l.mutex);
    ++l.running;
  }
  auto body = [&l, fn = std::move(fn)]() mutable {
    try {
      // What the job holds is released before the count says it ended.
      std::move_only_function<void()> job = std::move(fn);
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "background thread stopped: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "background thread stopped\n");
    }
    std::lock_guard lock(l.mutex);
    --l.running;
    l.ended.notify_all();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    // Not started: it is not counted as running.
    std::lock_guard lock(l.mutex);
    --l.running;
    l.ended.notify_all();
    throw;
  }
}

bool wait_background_idle(std::chrono::milliseconds timeout) {
  Live& l = live();
  std::unique_lock lock(l.mutex);
  return l.ended.wait_for(lock, timeout, [&] { return l.running == 0; });
}

}  // namespace base
