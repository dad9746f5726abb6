#pragma once
// SIGTERM and SIGINT end a running start the way the tray's Quit does: the
// handler only wakes a watch thread, which does the rest outside signal context.

#include <functional>
#include <string_view>
#include <thread>

namespace orvel {

class EndSignals {
 public:
  // on_signal runs on the watch thread, once per signal, with its name ("SIGTERM").
  explicit EndSignals(std::function<void(std::string_view)> on_signal);
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

 private:
  std::jthread watch_;
};

}  // namespace orvel
