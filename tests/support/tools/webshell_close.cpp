// Each of Orvel's windows (the hub, the bar, the polish box), made as the
// program makes them and shown, then gets the window manager's close request
// (the WM_DELETE_WINDOW message a window manager sends when its close button or
// keys are used; openbox itself offers no close for a dock such as the bar):
// the window must be hidden with its page alive, answering as before and loaded
// no second time, and it must show again. Needs a window manager on $DISPLAY.
// Exits 0 on success, 1 with a reason on failure.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/process.h"
#include "main/dispatch.h"
#include "main/manifest.h"
#include "main/setup.h"
#include "polish/polish.h"
#include "support/tools/seen_calls.h"
#include "webshell/gtk.h"

// Last: its macros ("None", "Bool") would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

// The pages' calls with the window each came from.
struct Calls {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::tuple<std::string, std::string, base::Json>> seen;

  void add(const webshell::Invoke& call) {
    std::lock_guard lock(m);
    seen.emplace_back(call.window, call.command, call.args);
    cv.notify_all();
  }
  bool wait_probe(const std::string& window, const std::string& probe) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] {
      for (const auto& [w, c, a] : seen)
        if (w == window && c == "settings_get" && a.is_object() && a.value("probe", "") == probe) return true;
      return false;
    });
  }
};

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The shown top-level window with exactly this title, as xdotool finds it; 0 when none.
unsigned long window_named(const std::string& title) {
  auto found = base::run_program({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                                 {.capture_stdout = true, .timeout = 5s});
  if (!found || found->exit_code != 0) return 0;
  return std::stoul(found->out);
}

// What a window manager sends when the person closes a window (ICCCM).
bool send_close_request(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &e) != 0;
  XCloseDisplay(display);
  return sent;
}

int fail(webshell::App& app, const std::string& why) { return smoke::fail(app, "webshell_close", why.c_str()); }

}  // namespace

int main() {
  auto made = webshell::make_gtk_app();
  if (!made) {
    std::fprintf(stderr, "webshell_close: %s\n", made.error().c_str());
    return 1;
  }
  std::shared_ptr<webshell::App> app = *made;
  Calls calls;
  app->set_command_handler([&](webshell::Invoke call) {
    calls.add(call);
    if (call.command != "settings_get") return false;
    call.respond.ok(base::Json{{"theme", "dark"}});
    return true;
  });
  webshell::WindowOptions hub = orvel::window_options(orvel::app_manifest().windows.at(0));
  hub.commands = orvel::window_access(hub.label);
  webshell::WindowOptions bar = orvel::bar_window_options(false);
  bar.commands = orvel::window_access(bar.label);
  if (auto r = app->create_window(hub); !r) return fail(*app, r.error());
  if (auto r = app->create_window(bar); !r) return fail(*app, r.error());
  if (auto r = polish::create_polish_window(*app); !r) return fail(*app, r.error());
  const std::vector<std::pair<std::string, std::string>> windows = {
      {hub.label, hub.title}, {bar.label, bar.title}, {"polish", "Polish"}};

  int status = 0;
  std::jthread driver([&] {
    for (const auto& [label, title] : windows) {
      if (!app->show(label) || !wait_until([&] { return app->is_visible(label).value_or(false); }, 5s)) {
        status = fail(*app, label + " did not show");
        return;
      }
      // The window manager takes the window on (maps it) before it can be closed.
      unsigned long xid = 0;
      if (!wait_until([&] { return (xid = window_named(title)) != 0; }, 10s)) {
        status = fail(*app, label + ": no shown window \"" + title + "\"");
        return;
      }
      // The page answers before the close, so its load count is settled.
      (void)app->eval(label, "window.webshell.invoke('settings_get',{probe:'before'})");
      if (!calls.wait_probe(label, "before")) {
        status = fail(*app, label + ": the page did not answer before the close");
        return;
      }
      const std::uint64_t loads = app->page_loads(label);
      if (!send_close_request(xid)) {
        status = fail(*app, label + ": the close request could not be sent");
        return;
      }
      if (!wait_until([&] { return !app->is_visible(label).value_or(true); }, 10s)) {
        status = fail(*app, label + " is still shown after the close request");
        return;
      }
      if (!app->has_window(label)) {
        status = fail(*app, label + " was destroyed by the close request");
        return;
      }
      (void)app->eval(label, "window.webshell.invoke('settings_get',{probe:'after'})");
      if (!calls.wait_probe(label, "after")) {
        status = fail(*app, label + ": the hidden window's page no longer answers");
        return;
      }
      if (app->page_loads(label) != loads) {
        status = fail(*app, label + ": the page was loaded again");
        return;
      }
      if (!app->show(label) || !wait_until([&] { return app->is_visible(label).value_or(false); }, 5s)) {
        status = fail(*app, label + " did not show again");
        return;
      }
      (void)app->hide(label);
      std::printf("webshell_close: %s hidden by the close request, its page alive\n", label.c_str());
      std::fflush(stdout);
    }
    app->exit(0);
  });
  int code = app->run();
  driver.join();
  return status ? status : code;
}
