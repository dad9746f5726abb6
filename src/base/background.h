#pragma once
// Threads that outlive the code that starts them (a cancelled stream session
// still closing its socket, a field read nobody waits for). They are counted so
// a test, before its process exits and destroys the libraries' globals, can wait
// until none is left running.

#include <chrono>
#include <functional>

namespace base {

// Runs `fn` on a detached thread; an exception is logged to stderr and dropped.
void start_background(std::move_only_function<void()> fn);

// Until every thread started above has ended; false when `timeout` passed first.
bool wait_background_idle(std::chrono::milliseconds timeout);

}  // namespace base
