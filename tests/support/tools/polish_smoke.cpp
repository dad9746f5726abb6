// Opens the polish page in a real WebKitGTK window on screen, hands it a
// selection, runs a polish round trip and checks that the result shows; with
// --demo it builds the demo's box and prints where it sits.
//   polish_smoke [--hold SECONDS] | --demo

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "polish/polish.h"
#include "support/tools/seen_calls.h"
#include "webshell/gtk.h"

namespace {

// Markup and a line break, both to be shown as they are.
constexpr const char* kSelection = "Hello <b>there</b>,\nfriend";

int fail(webshell::App& app, const char* why) { return smoke::fail(app, "polish_smoke", why); }

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  int hold = 0;
  const bool demo = argc == 2 && std::string(argv[1]) == "--demo";
  if (argc == 3 && std::string(argv[1]) == "--hold") hold = std::stoi(argv[2]);
  auto made = webshell::make_gtk_app();
  if (!made) {
    std::fprintf(stderr, "polish_smoke: %s\n", made.error().c_str());
    return 1;
  }
  std::shared_ptr<webshell::App> app = *made;
  smoke::SeenCalls seen;
  app->set_command_handler([&](webshell::Invoke call) {
    seen.add(call.command, call.args);
    if (call.command == "settings_get") {
      call.respond.ok(base::Json{{"theme", "light"}});
    } else if (call.command == "polish_take") {
      auto taken = polish::polish_take();
      call.respond.ok(taken ? base::Json(*taken) : base::Json(nullptr));
    } else if (call.command == "polish_run") {
      call.respond.ok(base::Json("Polished: " + call.args.value("instruction", std::string())));
    } else if (call.command.starts_with("polish_")) {
      call.respond.ok(nullptr);
    } else {
      return false;
    }
    return true;
  });
  if (demo) {
    if (auto r = polish::create_polish_window(*app, std::string("Demo text")); !r) return fail(*app, r.error().c_str());
  } else {
    {
      std::lock_guard lock(polish::polish_state_mutex());
      polish::polish_state_unlocked().pending = kSelection;
    }
    if (auto r = polish::create_polish_window(*app); !r) return fail(*app, r.error().c_str());
    (void)app->set_position("polish", {200, 100});
    (void)app->show("polish");
  }

  int status = 0;
  std::jthread driver([&] {
    if (!seen.wait_for([](auto& c, auto& a) { return c == "polish_size" && a.value("h", 0.0) > 0; }, 45s)) {
      status = fail(*app, "the page never reported its height");
      return;
    }
    if (demo) {
      auto at = app->position("polish");
      auto shown = app->is_visible("polish");
      std::printf("polish_smoke: demo at %d,%d visible %d\n", at ? at->x : 0, at ? at->y : 0,
                  shown && *shown ? 1 : 0);
      std::fflush(stdout);
      app->exit(0);
      return;
    }
    // The page reports what it shows through a command it may call; polls until
    // `done` holds for a report.
    auto shows = [&](const char* fields, auto done) {
      for (int i = 0; i < 100; ++i) {
        (void)app->eval("polish", std::string("window.webshell.invoke('polish_close',{") + fields + "})");
        if (seen.wait_for([&](auto& c, auto& a) { return c == "polish_close" && done(a); }, 200ms)) return true;
      }
      return false;
    };
    // The page takes the selection after it loads; a run before that belongs to
    // an older generation and its answer is dropped.
    if (!shows("sel:document.getElementById('sel').textContent",
               [](const base::Json& a) { return a.value("sel", "") == kSelection; })) {
      status = fail(*app, "the selection never showed in the page");
      return;
    }
    (void)app->eval("polish",
                    "window.veskPolish.set({ask:'shorter'});document.getElementById('go').click()");
    if (!seen.wait_for([](auto& c, auto& a) { return c == "polish_run" && a.value("instruction", "") == "shorter"; },
                       10s)) {
      status = fail(*app, "no polish_run after the click");
      return;
    }
    if (shows("res:document.getElementById('restext').textContent",
              [](const base::Json& a) { return a.value("res", "") == "Polished: shorter"; })) {
      std::printf("polish_smoke: page loaded, selection shown, round trip answered\n");
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(hold));
      app->exit(0);
      return;
    }
    status = fail(*app, "the result never showed in the page");
  });
  int code = app->run();
  driver.join();
  return status ? status : code;
}
