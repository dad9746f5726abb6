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
};

// Says why on standard error and ends the app's loop with 1.
inline int fail(webshell::App& app, const char* tool, const char* why) {
  std::fprintf(stderr, "%s: %s\n", tool, why);
  app.exit(1);
  return 1;
}

}  // namespace smoke
