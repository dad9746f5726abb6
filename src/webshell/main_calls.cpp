/*
 * Carries a closure to the main thread and blocks the calling thread until it has run or the loop
 * has ended first. The caller and the posted closure share one Call and one Shared block, both
 * guarded by the same mutex, and whichever moves the call out of Queued first decides whether the
 * work runs. end() sets the shared flag and wakes the waiters.
 */
#include "webshell/main_calls.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

namespace webshell {

namespace {

enum class CallState { Queued, Running, Done, Dropped };

struct Call {
  std::function<void()> fn;
  CallState state = CallState::Queued;
  std::string error;  // what fn threw
};

constexpr std::string_view kLoopEnded = "the main loop has ended";

}  // namespace

struct MainCalls::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

MainCalls::MainCalls() : shared_(std::make_shared<Shared>()) {}

base::Result<void> MainCalls::run_and_wait(std::function<void()> fn, const PostToMain& post) {
  // The posted closure holds this copy, so the mutex and the flag outlive this object if the
  // closure runs late.
  auto shared = shared_;
  auto call = std::make_shared<Call>();
  {
    std::lock_guard lock(shared->mutex);
    if (shared->ended) return base::fail("{}", kLoopEnded);
    call->fn = std::move(fn);
  }
  post([shared, call] {
    std::function<void()> work;
    {
      std::lock_guard lock(shared->mutex);
      // The loop is ending or the caller gave up: the work is not run.
      if (shared->ended || call->state != CallState::Queued) return;
      call->state = CallState::Running;
      work = std::move(call->fn);
      call->fn = nullptr;
    }
    std::string error;
    try {
      work();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown exception";
    }
    // The work's captures go before the caller is released.
    work = nullptr;
    {
      std::lock_guard lock(shared->mutex);
      call->state = CallState::Done;
      call->error = std::move(error);
    }
    shared->changed.notify_all();
  });

  std::function<void()> dropped;
  {
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] {
      // A call that is already Running is waited for even after end(), because its work may still
      // use what the caller lent it; only a Queued one is given up.
      return call->state == CallState::Done || (shared->ended && call->state == CallState::Queued);
    });
    if (call->state == CallState::Done) {
      if (call->error.empty()) return {};
      return base::fail("main-thread work failed: {}", call->error);
    }
    call->state = CallState::Dropped;
    dropped = std::move(call->fn);
    call->fn = nullptr;
  }
  // Destroyed on this thread while what its captures refer to still lives.
  dropped = nullptr;
  return base::fail("{}", kLoopEnded);
}

void MainCalls::end() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->ended = true;
  }
  shared_->changed.notify_all();
}

bool MainCalls::ended() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->ended;
}

}  // namespace webshell
