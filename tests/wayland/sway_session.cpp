/*
 * Starts one headless sway for the whole test process and supplies the helpers that spawn, stop
 * and query programs around it. sway_session() builds the session on first use and hands out the
 * same record afterwards; its skip or error text says why there is no usable compositor. On
 * success start() points this process's own environment at the new sockets, so programs launched
 * later through Child or run() find that sway by inheritance. Child owns one forked process and
 * ends it when stopped, destroyed or overwritten.
 */
#include "sway_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/process.h"

namespace wayland_test {
namespace {

namespace fs = std::filesystem;
// Must stay equal to the ids given to setpriv below: sway runs under that id and has to own its
// runtime folder.
constexpr uid_t kNobody = 65534;

class Session {
 public:
  Session() { start(); }
  // Clients go before the compositor, and the folder with the sockets goes last.
  ~Session() {
    keyboard_.stop();
    sway_.stop();
    std::error_code ec;
    if (!info_.runtime_dir.empty()) fs::remove_all(info_.runtime_dir, ec);
  }
  SwaySession info_;

 private:
  void start() {
    if (!have_program("sway")) {
      info_.skip = "sway is not installed (scripts/packages/wayland.list)";
      return;
    }
    if (!have_program("wtype")) {
      info_.skip = "wtype is not installed (scripts/packages/wayland.list)";
      return;
    }
    bool root = geteuid() == 0;
    if (root && !have_program("setpriv")) {
      info_.skip = "sway refuses root and setpriv is missing";
      return;
    }
    char pattern[] = "/tmp/orvel-sway-XXXXXX";
    if (!mkdtemp(pattern)) {
      info_.error = "no runtime folder";
      return;
    }
    info_.runtime_dir = pattern;
    auto config = fs::path(info_.runtime_dir) / "config";
    std::ofstream(config) << "output HEADLESS-1 resolution 1280x720\nxwayland disable\n"
                          << "default_border none\nfocus_on_window_activation focus\n";
    // The folder becomes 0700, so without the change of owner the unprivileged sway could not
    // enter it or read its config.
    if (root) {
      chown(info_.runtime_dir.c_str(), kNobody, kNobody);
      chown(config.c_str(), kNobody, kNobody);
    }
    chmod(info_.runtime_dir.c_str(), 0700);
    std::vector<std::string> argv;
    if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {"sway", "-c", config.string()});
    sway_ = Child(argv, {{"XDG_RUNTIME_DIR", info_.runtime_dir},
                         {"WLR_BACKENDS", "headless"},
                         {"WLR_LIBINPUT_NO_DEVICES", "1"},
                         {"WLR_RENDERER", "pixman"},
                         {"HOME", info_.runtime_dir},
                         {"WAYLAND_DISPLAY", ""},
                         {"DISPLAY", ""}});
    // Polls until both sockets exist, since sway creates them at its own pace. A name such as
    // wayland-1 is taken, while wayland-1.lock beside it is passed over.
    bool up = eventually(
        [&] {
          for (const auto& e : fs::directory_iterator(info_.runtime_dir)) {
            auto name = e.path().filename().string();
            if (name.starts_with("sway-ipc.")) info_.swaysock = e.path().string();
            if (name.starts_with("wayland-") && !name.ends_with(".lock")) info_.wayland_display = name;
          }
          return !info_.swaysock.empty() && !info_.wayland_display.empty();
        },
        std::chrono::seconds(10));
    if (!up) {
      info_.error = "sway did not start";
      return;
    }
    setenv("XDG_RUNTIME_DIR", info_.runtime_dir.c_str(), 1);
    setenv("WAYLAND_DISPLAY", info_.wayland_display.c_str(), 1);
    setenv("SWAYSOCK", info_.swaysock.c_str(), 1);
    unsetenv("DISPLAY");
    if (run({"swaymsg", "-t", "get_version"}).status != 0) {
      info_.error = "sway does not answer on its IPC socket";
      return;
    }
    // Sleeps for ten minutes to keep a virtual keyboard on the seat; no real input device is there
    // to provide one.
    keyboard_ = Child({"wtype", "-s", "600000"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  Child sway_;
  Child keyboard_;
};

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  pid_ = fork();
  if (pid_ != 0) return;
  setpgid(0, 0);
  for (const auto& [k, v] : env) {
    // An empty value means the variable is removed in the child, not set to an empty string.
    if (v.empty()) {
      unsetenv(k.c_str());
    } else {
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  if (!std::getenv("ORVEL_WAYLAND_TEST_VERBOSE")) {
    dup2(null, 1);
    dup2(null, 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // _exit leaves the parent's exit handlers and buffered output alone in the failed child.
  _exit(127);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}
Child::~Child() { stop(); }

void Child::stop() {
  if (pid_ <= 0) return;
  // The group signal also reaches grandchildren. The second signal covers a child that has not yet
  // run setpgid, when no such group exists.
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  int status = 0;
  // Allows 100 waits of 20 ms, about two seconds, before SIGKILL and a blocking wait.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

SwaySession& sway_session() {
  static Session session;
  return session.info_;
}

RunResult run(const std::vector<std::string>& argv, const std::optional<std::string>& input) {
  base::RunOptions options;
  options.capture_stdout = true;
  options.stdin_data = input;
  options.timeout = std::chrono::seconds(10);
  auto r = base::run_program(argv, options);
  if (!r) return {};
  return {r->exit_code, r->out};
}

bool have_program(const std::string& name) { return base::program_on_path(name); }

std::string tool_path(const std::string& name) {
  return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

}  // namespace wayland_test
