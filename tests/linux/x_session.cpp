#include "x_session.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "base/process.h"
#include "platform/linux/keymap.h"
#include "platform/linux/x11.h"

extern char** environ;

namespace linux_test {
namespace {

// Inherited entries that extra overrides are left out, so the child never finds the same name
// twice with two values.
std::vector<std::string> env_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos && extra.count(entry.substr(0, eq))) continue;
    out.push_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of items, which must stay alive and unchanged until the spawn
// is done. The null at the end is how exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads one line from the fd within the time.
std::string read_line(int fd, std::chrono::milliseconds within) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 ms at a time so the deadline is looked at again. On a timeout or a closed
    // pipe the caller gets what came so far, perhaps nothing.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

const char* kOpenboxConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
)";

struct Session {
  XSession info;
  std::filesystem::path dir;
  Child xvfb, wm, dbus, a11y;
  bool a11y_tried = false;
  bool a11y_ok = false;

  Session() {
    dir = std::filesystem::temp_directory_path() / ("orvel-x-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int fds[2];
    if (pipe(fds) != 0) {
      info.error = "no pipe";
      return;
    }
    xvfb = Child(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
    close(fds[1]);
    std::string number = read_line(fds[0], std::chrono::seconds(15));
    close(fds[0]);
    if (number.empty()) {
      info.error = "Xvfb did not start";
      return;
    }
    info.display = ":" + number;
    setenv("DISPLAY", info.display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    if (have_program("openbox")) {
      auto rc = dir / "rc.xml";
      std::ofstream(rc) << kOpenboxConfig;
      wm = Child({"openbox", "--config-file", rc.string()});
      // The window manager is up once it has set its supporting-window property.
      bool up = eventually(
          [] {
            return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos;
          },
          std::chrono::seconds(10));
      if (!up && !have_program("xprop")) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  // Clients stop before the servers they talk to: the launcher before its bus, openbox before
  // Xvfb.
  ~Session() {
    a11y.stop();
    dbus.stop();
    wm.stop();
    xvfb.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  bool start_a11y() {
    if (a11y_tried) return a11y_ok;
    a11y_tried = true;
    const char* launcher = "/usr/libexec/at-spi-bus-launcher";
    if (!std::filesystem::exists(launcher) || !have_program("dbus-daemon")) return false;
    // A session bus of this test program alone, so parallel test programs do
    // not share one accessibility bus.
    int fds[2];
    if (pipe(fds) != 0) return false;
    dbus = Child({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1])});
    close(fds[1]);
    std::string address = read_line(fds[0], std::chrono::seconds(10));
    close(fds[0]);
    if (address.empty()) return false;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    unsetenv("AT_SPI_BUS_ADDRESS");
    setenv("NO_AT_BRIDGE", "0", 1);
    a11y = Child({launcher, "--launch-immediately"});
    // Up once it has published the bus address on the root window.
    a11y_ok = eventually(
        [] {
          return run({"xprop", "-root", "AT_SPI_BUS"}).out.find("unix:") != std::string::npos;
        },
        std::chrono::seconds(10));
    return a11y_ok;
  }
};

std::mutex session_mutex;
std::unique_ptr<Session>& session_slot() {
  static std::unique_ptr<Session> s;
  return s;
}

}  // namespace

// A failed spawn throws nothing; pid_ stays -1, and running() and stop() treat that as no process.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::vector<std::string> args = argv;
  auto arg_ptrs = c_strings(args);
  auto envs = env_with(env);
  auto env_ptrs = c_strings(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!std::getenv("ORVEL_TEST_CHILD_OUTPUT")) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first, or nobody would own it any more.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}
Child::~Child() { stop(); }

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // A finished child is reaped here and its pid forgotten, since the system may give that number
  // to another process.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // SIGTERM gets 100 rounds of 20 ms, about two seconds, before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool have_program(const std::string& name) { return base::program_on_path(name); }

XSession& x_session() {
  std::lock_guard lock(session_mutex);
  auto& s = session_slot();
  if (!s) s = std::make_unique<Session>();
  return s->info;
}

bool start_accessibility_bus() {
  // Called before the lock is taken: it locks the same mutex, which is not recursive.
  x_session();
  std::lock_guard lock(session_mutex);
  return session_slot()->start_a11y();
}

RunResult run(const std::vector<std::string>& argv, const std::optional<std::string>& input,
              std::chrono::milliseconds timeout) {
  base::RunOptions options;
  options.capture_stdout = true;
  options.stdin_data = input;
  options.timeout = timeout;
  auto result = base::run_program(argv, options);
  // A program that could not be run gives the defaults, status -1 and no output, so a check for
  // status 0 fails.
  if (!result) return {};
  return {result->exit_code, result->out};
}

bool grab_refused(platform::Key key, platform::KeyFlags modifiers) {
  auto opened = platform::linux_desktop::open_display();
  auto sym = platform::linux_desktop::keysym_for_key(key);
  if (!opened || !sym) return false;
  Display* d = opened->get();
  KeyCode code = XKeysymToKeycode(d, *sym);
  unsigned int state = platform::linux_desktop::x_state_for_flags(modifiers);
  XGrabKey(d, code, state, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  return platform::linux_desktop::take_error(d) == BadAccess;
}

bool input_focus_in(pid_t pid) {
  auto opened = platform::linux_desktop::open_display();
  if (!opened) return false;
  Display* d = opened->get();
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  Window root = DefaultRootWindow(d);
  for (Window w = focus; w != None && w != PointerRoot && w != root;) {
    if (platform::linux_desktop::cardinal_property(d, w, "_NET_WM_PID") == static_cast<unsigned long>(pid)) return true;
    Window parent = None, top = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &top, &parent, &children, &count)) return false;
    if (children) XFree(children);
    w = parent;
  }
  return false;
}

}  // namespace linux_test
