#pragma once
// A private headless sway for the Wayland tests, on its own runtime folder and
// socket, with child programs that end with the test.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wayland_test {

// A started program, killed and reaped when this goes out of scope.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// sway refuses root, so as root it runs as nobody; WAYLAND_DISPLAY, SWAYSOCK
// and XDG_RUNTIME_DIR point at it for this process while it runs. A program
// holds a keyboard on the seat, so the first key of another keyboard is not lost.
struct SwaySession {
  std::string runtime_dir;
  std::string wayland_display;
  std::string swaysock;
  std::string skip;   // why this machine cannot run it; empty when it can
  std::string error;  // set when it should have started and did not
};
SwaySession& sway_session();
// A private session bus with the accessibility bus on it, for this process and
// the programs it starts (once); false when it cannot start.
bool start_accessibility_bus();
// That accessibility bus's own address (AT_SPI_BUS_ADDRESS), for programs on
// another session bus; empty when it cannot start.
std::string accessibility_bus_address();

struct RunResult {
  int status = -1;
  std::string out;
};
RunResult run(const std::vector<std::string>& argv, const std::optional<std::string>& input = std::nullopt);
bool have_program(const std::string& name);
std::string tool_path(const std::string& name);

// A paste of word into the focused linux_entry, timed from its start to the
// word at the end of the file the entry writes. The paste runs on a thread of
// its own: it waits a while after its keystroke, and the text lands before.
// None when the paste failed or the word did not arrive within 5 s.
std::optional<double> paste_to_text_seconds(const std::string& word, const std::string& entry_file);

template <typename F>
bool eventually(F condition, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace wayland_test

#define REQUIRE_SWAY()                                                              \
  do {                                                                              \
    auto& sway_ = ::wayland_test::sway_session();                                   \
    if (!sway_.skip.empty()) GTEST_SKIP() << sway_.skip;                            \
    ASSERT_TRUE(sway_.error.empty()) << sway_.error;                                \
  } while (0)

namespace wayland_test {

// A headless mutter on a private session bus. Its runtime folder, bus and
// display names are for the test to put in the environment.
struct MutterSession {
  std::string runtime_dir;
  std::string bus_address;
  std::string wayland_display;
  std::string display;     // XWayland's, with the X authority file; empty without X11
  std::string xauthority;
  std::string skip;
  std::string error;
};
// With no X11.
MutterSession& mutter_session();
// With XWayland.
MutterSession& mutter_xwayland_session();
// With no X11 and the keyboard layout set to US Dvorak.
MutterSession& mutter_dvorak_session();

}  // namespace wayland_test
