#pragma once
// One connection to the Wayland compositor, owned by one thread: the thread
// dispatches the compositor's events and runs the tasks other threads hand it,
// so no Wayland object is touched from two threads.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/result.h"

struct wl_display;
struct wl_registry;

namespace platform::wayland {

struct Global {
  std::uint32_t name = 0;
  std::string interface;
  std::uint32_t version = 0;
};

// The interface names the compositor offers (one round trip on a connection of
// its own); fails when no compositor answers.
[[nodiscard]] base::Result<std::set<std::string, std::less<>>> list_globals();

class Client {
 public:
  // Connects to WAYLAND_DISPLAY and reads the globals.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> connect();
  ~Client();

  wl_display* display() const { return display_; }
  wl_registry* registry() const { return registry_; }
  // The global of that interface; none when the compositor does not offer it.
  const Global* global(std::string_view interface) const;
  const std::map<std::string, Global, std::less<>>& globals() const { return globals_; }
  // Binds a global at the lower of its version and max_version.
  void* bind(const Global& global, const void* interface, std::uint32_t max_version);

  // Starts the owner thread; every later use of Wayland objects goes through run().
  void start();
  // Runs the task on the owner thread and waits for it; false when it did not
  // finish within the bound or the connection is gone.
  bool run(std::function<void()> task, std::chrono::milliseconds bound = std::chrono::milliseconds(2000));
  // Inside a task: dispatch events until done() holds or the bound passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound);
  bool alive() const;

 private:
  Client() = default;
  void loop(std::stop_token stop);
  void run_tasks();

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  std::map<std::string, Global, std::less<>> globals_;
  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool dead_ = false;
  std::jthread thread_;
};

}  // namespace platform::wayland
