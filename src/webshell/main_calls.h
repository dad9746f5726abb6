#pragma once
// Work carried to the main thread with a wait for its end. The queued closure
// holds only shared state, never a reference to the caller's work, so a call the
// loop never runs leaves nothing dangling behind when the caller gives up.

#include <functional>
#include <memory>

#include "base/result.h"

namespace webshell {

// How a backend queues a closure on its main thread.
using PostToMain = std::function<void(std::function<void()>)>;

class MainCalls {
 public:
  MainCalls();

  // Queues fn through post and waits until it has run on the main thread. Fails
  // at once when the loop has ended, and when it ends before fn started: fn is
  // then destroyed here and never runs.
  [[nodiscard]] base::Result<void> run_and_wait(std::function<void()> fn, const PostToMain& post);
  // The loop is ending: waiting calls whose work has not started fail and their
  // work never runs, work that runs is waited for, later calls fail at once.
  void end();
  bool ended() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace webshell
