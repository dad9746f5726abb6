/*
 * Turns SIGTERM and SIGINT into calls on an ordinary thread by way of a pipe. The handler writes
 * the signal's number as one byte; the watch thread polls the other end, drains it and passes each
 * non-zero byte on by name. The pipe outlives an EndSignals object, so a later one uses it again.
 */
#include "main/end_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stop_token>

namespace orvel {
namespace {

int wake_fds[2] = {-1, -1};

void on_end_signal(int signal) {
  auto byte = static_cast<unsigned char>(signal);
  // A failing write would change errno under the code that the signal interrupted.
  int saved = errno;
  [[maybe_unused]] auto n = ::write(wake_fds[1], &byte, 1);
  errno = saved;
}

std::string_view signal_name(int signal) { return signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

void set_handlers(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

EndSignals::EndSignals(std::function<void(std::string_view)> on_signal) {
  if (wake_fds[0] < 0 && ::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  set_handlers(on_end_signal);
  watch_ = std::jthread([on_signal = std::move(on_signal)](std::stop_token stop) {
    // A stop writes a zero byte, so the wait needs no time-out and wakes nobody at rest.
    std::stop_callback wake(stop, [] {
      unsigned char zero = 0;
      [[maybe_unused]] auto n = ::write(wake_fds[1], &zero, 1);
    });
    while (!stop.stop_requested()) {
      pollfd fd{wake_fds[0], POLLIN, 0};
      if (::poll(&fd, 1, -1) <= 0) continue;
      unsigned char byte = 0;
      while (::read(wake_fds[0], &byte, 1) == 1) {
        if (byte != 0) on_signal(signal_name(byte));
      }
    }
  });
}

EndSignals::~EndSignals() {
  // The handlers go first; assigning an empty jthread then requests the stop and joins the watch
  // thread.
  set_handlers(SIG_DFL);
  watch_ = {};
}

}  // namespace orvel
