// Opens the hub page in a real WebKitGTK window on the real dispatcher and walks
// it through window.veskHub. The page reports back through "smoke_report", a
// command this tool answers before the dispatcher. Exits 0 when every step passed.
//   hub_smoke [--hold MS] [--dark]   the hub demo's data: Home, every screen and Settings tab
//   hub_smoke --signin               a first run against the fake relay: sign in by code,
//                                    the setup moves to step 3, "Skip setup" finishes it
// --hold waits MS after each step, for a screenshot.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "history/history.h"
#include "hub/hub.h"
#include "main/app_main.h"
#include "main/dispatch.h"
#include "main/manifest.h"
#include "runtime/jobs.h"
#include "support/fake_account.h"
#include "support/fake_relay.h"
#include "webshell/gtk.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Carries page reports from the command handler to the driver thread. Reports are kept rather than
// consumed, so one that arrives before wait() is called is still found. The search starts at the
// oldest, so step names have to be unique within a run.
struct Reports {
  std::mutex m;
  std::condition_variable cv;
  std::vector<base::Json> seen;

  void add(base::Json r) {
    std::lock_guard lock(m);
    seen.push_back(std::move(r));
    cv.notify_all();
  }
  // Returns the first report for the step, or a null Json when the limit passes; the driver takes
  // null as a reason to poll again.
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

// One step: an action run once the page's start-up is over, then a report of
// `fields` as soon as `ready` holds in the page; `check` answers why it failed.
struct Step {
  std::string name, action, ready, fields;
  std::function<std::string(const base::Json&)> check;
  // Run by the tool a moment after the action, while the step waits.
  std::function<void()> meanwhile = {};
};

// Put in front of both scripts. q lists the trimmed texts of the elements matching a selector.
// type sends a bubbling input event itself, because setting value from a script fires none. S is
// the hub's state, read anew in each script.
const char* kHelpers =
    "var q=function(s){return Array.prototype.map.call(document.querySelectorAll(s),function(e){return e.textContent.trim();});};"
    "var S=window.veskHub&&window.veskHub.state;"
    "var type=function(id,v){var e=document.getElementById(id);e.value=v;e.dispatchEvent(new Event('input',{bubbles:true}));};"
    "var click=function(s){document.querySelector(s).click();};";

// Does nothing while window.veskHub is missing, which is why the driver sends the action more than
// once. The action runs in the ready promise's callback, after the page's start-up.
std::string action_script(const Step& s) {
  return std::string("(function(){if(!window.veskHub)return;window.veskHub.ready.then(function(){") + kHelpers + s.action +
         ";});})()";
}
// Evaluated repeatedly: it stays silent until the hub exists and the step's condition holds, then
// sends the fields with the step name and a copy of the policy violations. The name goes into a
// single-quoted string, so it must not contain a quote.
std::string report_script(const Step& s) {
  return std::string("(function(){if(!window.veskHub)return;") + kHelpers + "if(!(" + s.ready + "))return;var r=" + s.fields +
         ";r.step='" + s.name + "';r.violations=window.veskHub.violations.slice();window.webshell.invoke('smoke_report',r);})()";
}

// Matches a whole string, not a part of one. A value that is not an array counts as not containing
// it.
bool contains(const base::Json& list, const std::string& text) {
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (v.is_string() && v.get<std::string>() == text) return true;
  }
  return false;
}

// Builds a check that passes when the report's list under key has the wanted title, and otherwise
// returns the whole report as the reason.
std::function<std::string(const base::Json&)> titled(std::string want, std::string key) {
  return [want, key](const base::Json& r) -> std::string {
    return contains(r.value(key, base::Json::array()), want) ? "" : "no \"" + want + "\" in " + base::dump_compact(r);
  };
}

std::vector<Step> screen_steps() {
  const std::string heading = "{h1:q('#card h1'),title:q('.sbody h2')}";
  const std::string later = "window.__smokeAt=Date.now()";
  const std::string settled = "Date.now()-window.__smokeAt>400";
  std::vector<Step> steps = {
      {"home", later, settled,
       "{go:typeof window.veskHub.go,labels:q('#groups .group .label span:first-child'),rows:q('#groups .row').length,"
       "failed:q('#groups .row.failed').length,stats:q('.stats .stat b')}",
       [](const base::Json& r) -> std::string {
         if (r.value("go", "") != "function") return "the screen modules did not load";
         if (!contains(r["labels"], "TODAY") || !contains(r["labels"], "YESTERDAY")) {
           return "no TODAY and YESTERDAY groups in " + base::dump_compact(r);
         }
         if (r.value("rows", 0) < 3 || r.value("failed", 0) < 1) return "the seeded rows or the failed row are missing";
         if (!r["stats"].is_array() || r["stats"].size() != 3 || r["stats"][0].get<std::string>().empty()) return "no statistics";
         return "";
       }},
  };
  // A new dictation while the person types in the search field: the poll redraws
  // the list, and the field keeps its focus, text and selection.
  steps.push_back(
      {"caret",
       "click('[data-act=search-open]');var e=document.getElementById('q');e.focus();type('q','smoke');"
       "e.setSelectionRange(1,3)",
       "document.querySelectorAll('#groups .row').length>0",
       "{id:document.activeElement.id,value:document.activeElement.value,start:document.activeElement.selectionStart,"
       "end:document.activeElement.selectionEnd,rows:q('#groups .row .text')}",
       [](const base::Json& r) -> std::string {
         if (!contains(r["rows"], "smoke poll row")) return "the new dictation did not show: " + base::dump_compact(r);
         const bool kept = r.value("id", "") == "q" && r.value("value", "") == "smoke" && r.value("start", -1) == 1 &&
                           r.value("end", -1) == 3;
         return kept ? "" : "the redraw moved the caret: " + base::dump_compact(r);
       },
       [] {
         std::this_thread::sleep_for(1500ms);
         (void)history::history_insert_dictation(base::data_dir(), "smoke", "smoke poll row", 1.0, "smoke poll row", "");
       }});
  steps.push_back({"home-again", "click('[data-act=search-close]')", "!document.getElementById('q')", "{}",
                   [](const base::Json&) { return std::string(); }});
  for (auto [page, title] : {std::pair{"dictionary", "Dictionary"}, {"snippets", "Snippets"}, {"style", "Style"}, {"help", "Help"}}) {
    steps.push_back({page, std::string("window.veskHub.go('") + page + "');" + later, settled, heading, titled(title, "h1")});
  }
  for (auto [tab, title] : {std::pair{"general", "General"}, {"system", "System"}, {"ai", "AI cleanup"},
                            {"data", "Data and Privacy"}, {"account", "Account"}}) {
    steps.push_back({std::string("settings-") + tab, std::string("window.veskHub.openSettings('") + tab + "');" + later,
                     settled, heading, titled(title, "title")});
  }
  return steps;
}

// The steps form a chain: each action clicks or types on the screen the previous step left open,
// so their order matters. Conditions with S.si.err also hold when sign-in fails, so the check
// fails at once and prints the card's text instead of waiting for the time to run out.
std::vector<Step> signin_steps(const std::string& email, const std::string& code, const fs::path& data, const fs::path& autostart) {
  const std::string state = "{ob:S.ob&&S.ob.step,si:S.si.step,mode:S.acct&&S.acct.mode,text:document.getElementById('card').innerText}";
  // A missing key compares as null and so fails against any of the values wanted here.
  auto want = [](std::string key, base::Json value) {
    return [key, value](const base::Json& r) -> std::string {
      return r.value(key, base::Json()) == value ? "" : key + " is not " + base::dump_compact(value) + " in " + base::dump_compact(r);
    };
  };
  return {
      {"welcome", "", "S.ob&&S.ob.step===1", state, want("ob", 1)},
      {"email", "click('[data-act=ob-go]')", "!!document.getElementById('si-email')", state, want("ob", 2)},
      {"code", "type('si-email','" + email + "');click('[data-act=si-send]')", "S.si.step==='code'||!!S.si.err",
       state, want("si", "code")},
      {"signed-in", "type('si-code','" + code + "')", "S.si.step==='done'||!!S.si.err", state, want("mode", "account")},
      {"step-3", "click('[data-act=si-continue]')", "S.ob&&S.ob.step===3", state, want("ob", 3)},
      {"skipped", "click('[data-act=ob-skip]')", "!S.ob", state,
       [data, autostart](const base::Json&) -> std::string {
         // The last step looks at the disk rather than the page: skipping must have saved the
         // setup state and written the autostart entry.
         if (config::load_config().onboarding != "done") return "the setup state is not done";
         if (!fs::exists(autostart)) return "no autostart entry at " + autostart.string();
         return "";
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  int hold_ms = 0;
  bool dark = false;
  bool signin = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--hold" && i + 1 < argc) hold_ms = std::stoi(argv[++i]);
    if (a == "--dark") dark = true;
    if (a == "--signin") signin = true;
  }
  std::string tmpl = (fs::temp_directory_path() / "orvel-hub-smoke-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path scratch = tmpl;
  ::setenv("VESK_DATA_DIR", (scratch / "data").c_str(), 1);
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch / "home" / ".config").c_str(), 1);
  ::setenv("VESK_CRED_MEMORY", "1", 1);
  ::setenv("USER", "tobin", 1);

  std::optional<support::FakeRelay> relay;
  std::optional<support::FakeAccount> account;
  std::vector<Step> steps;
  const std::string email = "tobin@larkfield.example";
  if (signin) {
    relay.emplace();
    account.emplace(*relay);
    ::setenv("VESK_CA_FILE", relay->ca_file().c_str(), 1);
    ::setenv("VESK_RELAY_URL", relay->base_url().c_str(), 1);
    (void)config::update_config([&](config::Config& c) { c.relay_url = relay->base_url(); });
    steps = signin_steps(email, support::fake_sign_in_code(email), scratch / "data",
                         scratch / "home" / ".config" / "autostart" / "com.orvel.desktop.desktop");
  } else {
    runtime::set_demo_flag();
    hub::prepare_hub_demo(false);
    (void)config::update_config([dark](config::Config& c) {
      c.onboarding = "done";
      if (dark) c.theme = "dark";
    });
    // An own key: the hub shows Home rather than the first sign-in.
    (void)config::store_vesk_key("smoke-key");
    steps = screen_steps();
  }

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

  int status = 0;
  std::jthread driver([&] {
    for (const auto& step : steps) {
      base::Json r;
      // The page may still be loading: the action waits for the start-up, and the
      // report comes once the step's condition holds.
      for (int i = 0; i < 60 && r.is_null(); ++i) {
        if (i % 20 == 0 && !step.action.empty()) (void)app->eval("main", action_script(step));
        if (i == 0 && step.meanwhile) step.meanwhile();
        (void)app->eval("main", report_script(step));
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
    if (status == 0) std::printf("hub_smoke: every step passed\n");
    app->exit(status);
  });
  int code = app->run();
  driver.join();
  account.reset();
  relay.reset();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return status ? status : code;
}
