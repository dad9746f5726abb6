// Start-up of the tray application until its tray icon exists: the real program
// on a private Xvfb display, a fresh data folder each time. Goal: under 300 ms.
// Run it on a session bus, as a desktop has one (tests/support/with-services):
// without one the tray looks for a bus first and every start pays for that.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path program() {
  if (const char* dir = std::getenv("ORVEL_BINARY_DIR")) return fs::path(dir) / "orvel";
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "orvel";
}

pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> c;
    for (const auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
    c.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(c[0], c.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A private X server for the whole run.
struct Display {
  pid_t pid = -1;
  std::string name;
  fs::path dir;

  Display() {
    std::string tmpl = (fs::temp_directory_path() / "orvel-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir = tmpl;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[32] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n > 0) name = ":" + std::string(buf, std::strcspn(buf, "\n"));
  }
  ~Display() {
    stop(pid);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Windows of the program come and go while the tree is read; ignore the errors.
int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

// The tray icon: a top-level window of class "main" (the icon id).
bool tray_exists(::Display* x) {
  ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(x, root, &root, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned i = 0; i < n && !found; ++i) {
    XClassHint hint{};
    if (XGetClassHint(x, children[i], &hint)) {
      found = hint.res_class && std::strcmp(hint.res_class, "main") == 0;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
  }
  if (children) XFree(children);
  return found;
}

void BM_StartToTrayReady(benchmark::State& state) {
  static Display display;
  if (display.name.empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  ::Display* x = XOpenDisplay(display.name.c_str());
  if (!x) {
    state.SkipWithError(("cannot open the private display " + display.name).c_str());
    return;
  }
  XSetErrorHandler(ignore_x_error);
  ::setenv("DISPLAY", display.name.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  // ORVEL_BENCH_KEYRING: the session's keyring instead of the memory store.
  if (std::getenv("ORVEL_BENCH_KEYRING")) {
    ::unsetenv("VESK_CRED_MEMORY");
  } else {
    ::setenv("VESK_CRED_MEMORY", "1", 1);
  }
  ::setenv("VESK_RELAY_URL", "https://127.0.0.1:9", 1);
  ::setenv("HOME", display.dir.c_str(), 1);
  int round = 0;
  for (auto _ : state) {
    fs::path data = display.dir / ("data" + std::to_string(round++));
    ::setenv("VESK_DATA_DIR", data.c_str(), 1);
    // A settled installation: a first start would also show the hub.
    fs::create_directories(data);
    std::ofstream(data / "config.json") << R"({"onboarding": "done"})";
    auto t0 = Clock::now();
    pid_t pid = spawn({program().string()});
    bool ready = false;
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      if ((ready = tray_exists(x))) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    auto elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    stop(pid);
    // Wait for the icon of this run to go before the next one starts.
    while (tray_exists(x)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!ready) {
      state.SkipWithError("the tray icon did not appear within 10 s");
      break;
    }
    state.SetIterationTime(elapsed);
  }
  XCloseDisplay(x);
}
BENCHMARK(BM_StartToTrayReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
