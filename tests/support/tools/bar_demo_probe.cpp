// Runs the bar demo "menu" as the program does (the update-state demo from
// "VESK_UPDATE_DEMO" first, the manifest's windows, the update services, the
// setup step) in a real WebKitGTK window, and reads every view the bar thread
// pushes through the page: a wrapper around window.veskBar hands each view's
// kind and "update" back as a "bar_action" with the action "probe". Prints one line per view, then "views: N".
//   bar_demo_probe SECONDS
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "main/app_main.h"
#include "main/dispatch.h"
#include "main/manifest.h"
#include "main/setup.h"
#include "update/state.h"
#include "webshell/gtk.h"

namespace {

constexpr const char* kWrap =
    "if(window.veskBar&&!window.veskBar.probed){var f=window.veskBar;"
    "window.veskBar=function(v){window.webshell.invoke('bar_action',{action:'probe',arg:String(v&&v.kind)+' '+"
    "JSON.stringify(v&&v.update!==undefined?v.update:null)});return f(v);};"
    "window.veskBar.probed=true;}";

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc == 2 ? std::stoi(argv[1]) : 6;
  update::apply_update_demo_from_env();
  auto made = webshell::make_gtk_app();
  if (!made) {
    std::fprintf(stderr, "bar_demo_probe: %s\n", made.error().c_str());
    return 1;
  }
  std::shared_ptr<webshell::App> app = *made;
  std::mutex m;
  int views = 0;
  app->set_command_handler([&](webshell::Invoke call) {
    if (call.command == "bar_action" && call.args.value("action", "") == "probe") {
      std::lock_guard lock(m);
      ++views;
      std::printf("view %s\n", call.args.value("arg", "").c_str());
      std::fflush(stdout);
      call.respond.ok(nullptr);
      return true;
    }
    return orvel::dispatch_command(*app, std::move(call));
  });
  orvel::register_update_services();
  for (const auto& window : orvel::app_manifest().windows) {
    webshell::WindowOptions opts = orvel::window_options(window);
    opts.commands = orvel::window_access(window.label);
    if (auto r = app->create_window(opts); !r) return 1;
  }
  orvel::StartOptions options;
  options.bar_demo = orvel::BarDemoOptions{"menu", false, true};
  if (auto r = orvel::setup_app(options, app); !r) {
    std::fprintf(stderr, "bar_demo_probe: %s\n", r.error().c_str());
    return 1;
  }
  std::jthread driver([&, seconds](std::stop_token stop) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      (void)app->eval("bar", kWrap);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    {
      std::lock_guard lock(m);
      std::printf("views: %d\n", views);
      std::fflush(stdout);
    }
    app->exit(0);
  });
  int status = app->run();
  driver.request_stop();
  std::fflush(nullptr);
  std::_Exit(status);
}
