// Opens the hub page in a real WebKitGTK window on the real dispatcher, with a
// data folder seeded as the hub demo seeds it, and walks its screens through
// window.veskHub. The page reports back through "smoke_report", a command this
// tool answers before the dispatcher. Exits 0 when every screen drew.
//   hub_smoke [--hold MS] [--dark]   (waits MS after each screen, for a screenshot)

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "hub/hub.h"
#include "main/app_main.h"
#include "main/dispatch.h"
#include "main/manifest.h"
#include "runtime/jobs.h"
#include "webshell/gtk.h"

namespace {

struct Reports {
  std::mutex m;
  std::condition_variable cv;
  std::vector<base::Json> seen;

  void add(base::Json r) {
    std::lock_guard lock(m);
    seen.push_back(std::move(r));
    cv.notify_all();
  }
  // The report of one step, or null after the time-out.
  base::Json wait(const std::string& step, std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    base::Json found;
    cv.wait_for(lock, limit, [&] {
      for (const auto& r : seen) {
        if (r.value("step", "") == step) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// Runs `draw` in the page once its start-up is over, then reports `step` with
// what the page shows; `then` is a function body returning the report's fields.
std::string report_script(const std::string& step, const std::string& draw, const std::string& fields) {
  return "(function(){if(!window.veskHub)return;window.veskHub.ready.then(function(){return " + draw +
         ";}).then(function(){return new Promise(function(r){setTimeout(r,400);});}).then(function(){"
         "var q=function(s){return Array.prototype.map.call(document.querySelectorAll(s),function(e){return e.textContent.trim();});};"
         "var r=" + fields + ";r.step='" + step + "';r.violations=window.veskHub.violations.slice();"
         "window.webshell.invoke('smoke_report',r);});})()";
}

bool contains(const base::Json& list, const std::string& text) {
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (v.is_string() && v.get<std::string>() == text) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int hold_ms = 0;
  bool dark = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--hold" && i + 1 < argc) hold_ms = std::stoi(argv[++i]);
    if (a == "--dark") dark = true;
  }
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "orvel-hub-smoke-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  ::setenv("VESK_DATA_DIR", tmpl.c_str(), 1);
  ::setenv("VESK_CRED_MEMORY", "1", 1);
  ::setenv("USER", "tobin", 1);
  runtime::set_demo_flag();
  hub::prepare_hub_demo(false);
  (void)config::update_config([dark](config::Config& c) {
    c.onboarding = "done";
    if (dark) c.theme = "dark";
  });
  // An own key: the hub shows Home rather than the first sign-in.
  (void)config::store_vesk_key("smoke-key");

  auto made = webshell::make_gtk_app();
  auto context = orvel::generate_app_context();
  if (!made || !context) {
    std::fprintf(stderr, "hub_smoke: %s\n", made ? context.error().c_str() : made.error().c_str());
    return 1;
  }
  std::shared_ptr<webshell::App> app = *made;
  webshell::App* raw = app.get();
  Reports reports;
  app->set_command_handler([&reports, raw](webshell::Invoke call) {
    if (call.command == "smoke_report") {
      reports.add(call.args);
      call.respond.ok(nullptr);
      return true;
    }
    return orvel::dispatch_command(*raw, std::move(call));
  });
  for (const auto& w : context->windows) {
    if (w.label != "main") continue;
    webshell::WindowOptions opts = orvel::window_options(w);
    opts.visible = true;
    opts.commands = orvel::window_access("main");
    if (auto r = app->create_window(opts); !r) {
      std::fprintf(stderr, "hub_smoke: %s\n", r.error().c_str());
      return 1;
    }
  }

  struct Step {
    std::string name, draw, fields;
    std::function<std::string(const base::Json&)> check;  // empty when fine
  };
  const std::string heading = "{h1:q('#card h1'),title:q('.sbody h2')}";
  auto titled = [](std::string want, std::string key) {
    return [want, key](const base::Json& r) -> std::string {
      return contains(r.value(key, base::Json::array()), want) ? "" : "no \"" + want + "\" in " + base::dump_compact(r);
    };
  };
  std::vector<Step> steps = {
      {"home", "null",
       "{go:typeof window.veskHub.go,labels:q('#groups .group .label span:first-child'),rows:q('#groups .row').length,"
       "failed:q('#groups .row.failed').length,stats:q('.stats .stat b'),h1:q('#card h1')}",
       [](const base::Json& r) -> std::string {
         if (r.value("go", "") != "function") return "the screen modules did not load";
         if (!contains(r["labels"], "TODAY") || !contains(r["labels"], "YESTERDAY")) return "no TODAY and YESTERDAY groups in " + base::dump_compact(r);
         if (r.value("rows", 0) < 3 || r.value("failed", 0) < 1) return "the seeded rows or the failed row are missing";
         if (!r["stats"].is_array() || r["stats"].size() != 3 || r["stats"][0].get<std::string>().empty()) return "no statistics";
         return "";
       }},
      {"dictionary", "window.veskHub.go('dictionary')", heading, titled("Dictionary", "h1")},
      {"snippets", "window.veskHub.go('snippets')", heading, titled("Snippets", "h1")},
      {"style", "window.veskHub.go('style')", heading, titled("Style", "h1")},
      {"help", "window.veskHub.go('help')", heading, titled("Help", "h1")},
      {"settings-general", "window.veskHub.openSettings('general')", heading, titled("General", "title")},
      {"settings-system", "window.veskHub.openSettings('system')", heading, titled("System", "title")},
      {"settings-ai", "window.veskHub.openSettings('ai')", heading, titled("AI cleanup", "title")},
      {"settings-data", "window.veskHub.openSettings('data')", heading, titled("Data and Privacy", "title")},
      {"settings-account", "window.veskHub.openSettings('account')", heading, titled("Account", "title")},
  };

  int status = 0;
  std::jthread driver([&] {
    using namespace std::chrono_literals;
    for (const auto& step : steps) {
      base::Json r;
      // The page may still be loading: ask again until it reports.
      for (int i = 0; i < 40 && r.is_null(); ++i) {
        (void)app->eval("main", report_script(step.name, step.draw, step.fields));
        r = reports.wait(step.name, 500ms);
      }
      std::string why = r.is_null() ? "no report" : step.check(r);
      if (why.empty() && !r["violations"].empty()) why = "policy violations: " + base::dump_compact(r["violations"]);
      if (!why.empty()) {
        std::fprintf(stderr, "hub_smoke: %s: %s\n", step.name.c_str(), why.c_str());
        status = 1;
        break;
      }
      std::printf("shown: %s\n", step.name.c_str());
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    }
    if (status == 0) std::printf("hub_smoke: every screen drew\n");
    app->exit(status);
  });
  int code = app->run();
  driver.join();
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return status ? status : code;
}
