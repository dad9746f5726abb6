#pragma once
// What the smoke tools share: the page's commands as they arrive, waited for by
// the checks, and the way a tool gives up.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "webshell/app.h"

namespace smoke {

struct SeenCalls {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, base::Json>> calls;

  void add(std::string cmd, base::Json args) {
    std::lock_guard lock(m);
    calls.emplace_back(std::move(cmd), std::move(args));
    cv.notify_all();
  }
  // Waits for a call matching pred; false on time-out.
  template <typename Pred, typename D>
  bool wait_for(Pred pred, D limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] {
      for (const auto& [cmd, args] : calls) {
        if (pred(cmd, args)) return true;
      }
      return false;
    });
  }
  // How many calls of cmd have arrived.
  std::size_t count(const std::string& cmd) {
    std::lock_guard lock(m);
    return count_locked(cmd);
  }
  // Waits until at least n calls of cmd have arrived; false on time-out.
  template <typename D>
  bool wait_count(const std::string& cmd, std::size_t n, D limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return count_locked(cmd) >= n; });
  }

 private:
  std::size_t count_locked(const std::string& cmd) const {
    std::size_t n = 0;
    for (const auto& call : calls) n += call.first == cmd;
    return n;
  }
};

// Says why on standard error and ends the app's loop with 1.
inline int fail(webshell::App& app, const char* tool, const char* why) {
  std::fprintf(stderr, "%s: %s\n", tool, why);
  app.exit(1);
  return 1;
}

}  // namespace smoke
