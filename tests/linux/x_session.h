#pragma once
// A private X server (Xvfb) with a window manager for the desktop tests, and
// child programs that end with the test.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/keys.h"

namespace linux_test {

// A started program, killed and reaped when this goes out of scope.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();
  pid_t pid() const { return pid_; }
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
};

// Xvfb on a free display, openbox on it (no key bindings of its own), and a
// private accessibility bus when asked. DISPLAY is set for this process while
// it runs. One per test program, started on first use.
struct XSession {
  std::string display;
  std::string error;  // set when the session could not start
  bool ok() const { return error.empty(); }
};
// Skips the test (GTEST_SKIP in the caller) only when Xvfb is not installed.
XSession& x_session();
bool have_program(const std::string& name);
// Starts the accessibility bus for the session (once); false when it cannot.
bool start_accessibility_bus();

struct RunResult {
  int status = -1;
  std::string out;
};
RunResult run(const std::vector<std::string>& argv, const std::optional<std::string>& input = std::nullopt,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether another client holds the key with exactly these modifiers (a test's
// grab of it is refused).
bool grab_refused(platform::Key key, platform::KeyFlags modifiers);
// Whether the X input focus is in a window of the process.
bool input_focus_in(pid_t pid);

// Polls the condition every 20 ms until it holds or the time is up.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds within = std::chrono::seconds(5));

}  // namespace linux_test

#include <thread>

template <typename F>
bool linux_test::eventually(F condition, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

#define REQUIRE_X_SESSION()                                                         \
  do {                                                                              \
    if (!::linux_test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb missing";        \
    ASSERT_TRUE(::linux_test::x_session().ok()) << ::linux_test::x_session().error; \
  } while (0)
