#include "support/wayland_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/process.h"
#include "clipboard/clipboard.h"

namespace wayland_test {
namespace {

namespace fs = std::filesystem;
// The setpriv arguments below repeat this number as text, so the two must change together.
constexpr uid_t kNobody = 65534;

class Session {
 public:
  Session() { start(); }
  // The stops are explicit because member destructors run only after this body, which would be
  // after the runtime folder is removed. The keyboard client goes before its compositor.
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
                          << "default_border none\nfocus_on_window_activation focus\n"
                          // The person's own binding of a chord Orvel may want.
                          << "bindsym Shift+Mod1+z exec touch " << info_.runtime_dir << "/person-binding-ran\n";
    if (root) {
      chown(info_.runtime_dir.c_str(), kNobody, kNobody);
      chown(config.c_str(), kNobody, kNobody);
    }
    chmod(info_.runtime_dir.c_str(), 0700);
    std::vector<std::string> argv;
    // A change of user clears the parent-death signal, so setpriv sets it again.
    if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--pdeathsig=TERM"};
    argv.insert(argv.end(), {"sway", "-c", config.string()});
    sway_ = Child(argv, {{"XDG_RUNTIME_DIR", info_.runtime_dir},
                         {"WLR_BACKENDS", "headless"},
                         {"WLR_LIBINPUT_NO_DEVICES", "1"},
                         {"WLR_RENDERER", "pixman"},
                         {"HOME", info_.runtime_dir},
                         {"WAYLAND_DISPLAY", ""},
                         {"DISPLAY", ""}});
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
    keyboard_ = Child({"wtype", "-s", "600000"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  Child sway_;
  Child keyboard_;
};

// The X display and authority file of XWayland, a child of the compositor.
bool find_xwayland(pid_t compositor, std::string& display, std::string& xauthority) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state;
    pid_t parent = 0;
    // A line such as "12 (Xwayland) S 7" yields parent 7. A process name with a space shifts the
    // fields, so reading the number fails and the entry is skipped, as is one without a readable
    // stat.
    if (!(stat >> pid >> comm >> state >> parent) || parent != compositor) continue;
    std::ifstream cmdline(e.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    // The kernel separates the arguments with NUL bytes, so an argument containing spaces stays
    // whole.
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    if (args.empty() || fs::path(args[0]).filename() != "Xwayland") continue;
    // For "Xwayland :1 -auth FILE" display becomes ":1" and xauthority FILE. The bound on i + 1
    // covers a trailing -auth with no value.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i].starts_with(":")) display = args[i];
      if (args[i] == "-auth" && i + 1 < args.size()) xauthority = args[i + 1];
    }
    // False when no display is on the command line, which lets the polling caller try again.
    return !display.empty();
  }
  return false;
}

class Mutter {
 public:
  // variant: an xkb variant of "us" the keyboard gets; empty keeps plain "us".
  Mutter(bool x11, std::string variant) : x11_(x11), variant_(std::move(variant)) { start(); }
  // Stops in reverse order of starting, since the holder talks to mutter over the bus and mutter
  // needs the bus too. The folder with their sockets goes last.
  ~Mutter() {
    holder_.stop();
    mutter_.stop();
    bus_.stop();
    std::error_code ec;
    if (!info_.runtime_dir.empty()) fs::remove_all(info_.runtime_dir, ec);
  }
  MutterSession info_;

 private:
  void start() {
    std::vector<const char*> programs = {"mutter", "dbus-daemon"};
    if (x11_) programs.insert(programs.end(), {"Xwayland", "xclip"});
    for (const char* p : programs) {
      if (!have_program(p)) {
        info_.skip = std::string(p) + " is not installed (scripts/packages/wayland.list)";
        return;
      }
    }
    char pattern[] = "/tmp/orvel-mutter-XXXXXX";
    if (!mkdtemp(pattern)) {
      info_.error = "no runtime folder";
      return;
    }
    info_.runtime_dir = pattern;
    chmod(info_.runtime_dir.c_str(), 0700);
    auto socket = fs::path(info_.runtime_dir) / "bus";
    info_.bus_address = "unix:path=" + socket.string();
    info_.wayland_display = x11_ ? "wayland-orvel-x" : "wayland-orvel";
    std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", info_.runtime_dir},
                                              {"HOME", info_.runtime_dir},
                                              {"DBUS_SESSION_BUS_ADDRESS", info_.bus_address},
                                              {"WAYLAND_DISPLAY", ""},
                                              {"DISPLAY", ""}};
    // With --nofork the daemon keeps the pid that Child holds, so stop() reaches it. Its socket
    // must exist before mutter starts and connects.
    bus_ = Child({"dbus-daemon", "--session", "--nofork", "--address=" + info_.bus_address}, env);
    if (!eventually([&] { return fs::exists(socket); })) {
      info_.error = "the private session bus did not start";
      return;
    }
    std::vector<std::string> argv = {"mutter", "--headless", "--wayland", "--virtual-monitor", "1280x720",
                                     "--wayland-display=" + info_.wayland_display};
    if (!x11_) argv.push_back("--no-x11");
    // A copy, so that the preloaded library reaches mutter alone and not the holder, which gets
    // the plain env.
    auto mutter_env = env;
    if (!variant_.empty()) {
      auto layout = fs::path(tool_path("mutter_layout.so"));
      if (!fs::exists(layout)) {
        info_.error = "mutter_layout.so was not built";
        return;
      }
      mutter_env.insert({{"LD_PRELOAD", layout.string()},
                         {"ORVEL_MUTTER_XKB_LAYOUT", "us"},
                         {"ORVEL_MUTTER_XKB_VARIANT", variant_}});
    }
    mutter_ = Child(argv, mutter_env);
    // The display socket is not enough: the holder below calls the RemoteDesktop service, so its
    // bus name must have an owner too. The bus is asked only once the socket exists.
    bool up = eventually(
        [&] {
          if (!fs::exists(fs::path(info_.runtime_dir) / info_.wayland_display)) return false;
          auto r = run({"dbus-send", "--bus=" + info_.bus_address, "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.gnome.Mutter.RemoteDesktop"});
          return r.out.find("boolean true") != std::string::npos;
        },
        std::chrono::seconds(15));
    if (!up) {
      info_.error = "mutter did not start or offers no remote desktop";
      return;
    }
    if (x11_ && !eventually([&] { return find_xwayland(mutter_.pid(), info_.display, info_.xauthority); },
                            std::chrono::seconds(15))) {
      info_.error = "mutter started no XWayland";
      return;
    }
    // One remote-desktop session held for the whole run keeps a keyboard on the
    // seat, as a person's keyboard would be. mutter makes the session's keyboard
    // at its first key; with none, the seat loses its keyboard between strokes
    // and a window that closes meanwhile can leave the clipboard's focus on it.
    auto script = fs::path(info_.runtime_dir) / "hold.py";
    // The key is pressed and then released, so none stays down. The .ready file appears only after
    // these calls have returned, and the main loop then keeps the bus connection open, and the
    // session with it.
    std::ofstream(script) << R"(import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
name = 'org.gnome.Mutter.RemoteDesktop'
path = bus.call_sync(name, '/org/gnome/Mutter/RemoteDesktop', name, 'CreateSession', None,
                     GLib.VariantType('(o)'), 0, -1, None).unpack()[0]
bus.call_sync(name, path, name + '.Session', 'Start', None, None, 0, -1, None)
for down in (True, False):
    bus.call_sync(name, path, name + '.Session', 'NotifyKeyboardKeysym', GLib.Variant('(ub)', (0xffe1, down)),
                  None, 0, -1, None)
open(__file__ + '.ready', 'w').close()
GLib.MainLoop().run()
)";
    // The system interpreter is preferred because a python3 found earlier on PATH may lack the
    // distribution's gi module.
    std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    holder_ = Child({python, script.string()}, env);
    if (!eventually([&] { return fs::exists(script.string() + ".ready"); }, std::chrono::seconds(10))) {
      info_.skip = "python3-gi cannot hold a remote-desktop session (scripts/packages/wayland.list)";
    }
  }

  bool x11_;
  std::string variant_;
  Child bus_;
  Child mutter_;
  Child holder_;
};

}  // namespace

namespace {

// The private bus and the accessibility bus on it, stopped and removed at exit.
struct A11yBus {
  Child bus;
  Child launcher;
  std::string dir;
  std::string address;  // of the accessibility bus itself
  ~A11yBus() {
    launcher.stop();
    bus.stop();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  bool start() {
    const char* path = "/usr/libexec/at-spi-bus-launcher";
    if (!fs::exists(path) || !have_program("dbus-daemon") || !have_program("dbus-send")) return false;
    char pattern[] = "/tmp/orvel-a11y-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    dir = pattern;
    std::string session_bus = "unix:path=" + dir + "/bus";
    bus = Child({"dbus-daemon", "--session", "--nofork", "--address=" + session_bus});
    if (!eventually([&] { return fs::exists(dir + "/bus"); })) return false;
    setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.c_str(), 1);
    unsetenv("AT_SPI_BUS_ADDRESS");
    // The launcher puts its bus in the runtime folder: one of its own, so test
    // programs running side by side never take each other's.
    launcher = Child({path, "--launch-immediately"}, {{"XDG_RUNTIME_DIR", dir}});
    return eventually([&] {
      auto reply = run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                        "org.a11y.Bus.GetAddress"}).out;
      auto from = reply.find("\"unix:");
      auto to = reply.rfind('"');
      if (from == std::string::npos || to <= from) return false;
      address = reply.substr(from + 1, to - from - 1);
      return true;
    }, std::chrono::seconds(10)) && eventually([&] {
      // The registry starts on its first call: let that not be a test's own.
      return run({"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.a11y.atspi.Registry",
                  "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Peer.Ping"}).status == 0;
    }, std::chrono::seconds(10));
  }
};

A11yBus& a11y_bus() {
  static A11yBus a11y;
  return a11y;
}

}  // namespace

bool start_accessibility_bus() {
  // The static remembers the first outcome, so a failed start is not tried again in this process.
  static const bool ok = a11y_bus().start();
  return ok;
}

// Starts the bus if need be; empty when it could not be started.
std::string accessibility_bus_address() { return start_accessibility_bus() ? a11y_bus().address : std::string(); }

MutterSession& mutter_session() {
  static Mutter session(false, "");
  return session.info_;
}

MutterSession& mutter_xwayland_session() {
  static Mutter session(true, "");
  return session.info_;
}

// Needs mutter_layout.so beside the test program; without it the session carries an error.
MutterSession& mutter_dvorak_session() {
  static Mutter session(false, "dvorak");
  return session.info_;
}

// The parent returns at once with the pid and learns nothing about whether exec worked. A failed
// fork leaves -1, which stop() ignores. An empty value in env means that the variable is removed.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  pid_ = fork();
  if (pid_ != 0) return;
  // A process group of its own lets stop() signal the program's descendants too, through the
  // negative pid.
  setpgid(0, 0);
  // A test program that dies leaves no compositor behind.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  for (const auto& [k, v] : env) {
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
  // _exit skips the exit handlers and static destructors copied from the parent, which would
  // otherwise stop the parent's sessions. It is reached only when execvp fails.
  _exit(127);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first, so one Child never loses track of a running program.
    // The source is set to -1 so that only one object stops the new one.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}
Child::~Child() { stop(); }

void Child::stop() {
  if (pid_ <= 0) return;
  // The pid is signalled as well as the group, since the child may not have reached setpgid yet.
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  int status = 0;
  // Up to 100 rounds of 20 ms give about two seconds to end by itself before SIGKILL. waitpid also
  // reaps the child, so no zombie remains.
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
  // Makes a second stop() do nothing, so an explicit stop followed by the destructor cannot signal
  // a reused pid.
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
  // With no result from run_program the caller gets a default RunResult, with no reason attached.
  if (!r) return {};
  return {r->exit_code, r->out};
}

bool have_program(const std::string& name) { return base::program_on_path(name); }

std::string tool_path(const std::string& name) {
  // Resolved from the running executable, so the working directory does not matter.
  return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

std::optional<double> paste_to_text_seconds(const std::string& word, const std::string& entry_file) {
  auto text = [&] {
    std::ifstream in(entry_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto start = std::chrono::steady_clock::now();
  bool pasted = false;
  std::thread paste([&] { pasted = clipboard::paste_text(word, false, base::system_clock()).has_value(); });
  while (!text().ends_with(word) && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  paste.join();
  if (!pasted || !text().ends_with(word)) return std::nullopt;
  return seconds;
}

}  // namespace wayland_test
