// Opens the bar page in a real WebKitGTK window, pushes a view, checks that the
// page's calls arrive and that an answer travels back into the page (one too
// deep to write as an error), kills the web process and checks that the page
// loads again, then waits for a screenshot. Exits 0 on success, 1 with a reason on failure.
//   webshell_smoke [--hold SECONDS]   (keeps the window up for the screenshot)

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/dispatch.h"
#include "support/tools/seen_calls.h"
#include "webshell/gtk.h"

namespace {

int fail(webshell::App& app, const char* why) { return smoke::fail(app, "webshell_smoke", why); }

// Kills this program's web process (a child of one of its threads); false when none.
bool kill_web_process() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t pid = 0;
    while (children >> pid) {
      std::ifstream comm(fs::path("/proc") / std::to_string(pid) / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with("WebKitWebProces")) return ::kill(pid, SIGKILL) == 0;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int hold = 0;
  if (argc == 3 && std::string(argv[1]) == "--hold") hold = std::stoi(argv[2]);
  auto made = webshell::make_gtk_app();
  if (!made) {
    std::fprintf(stderr, "webshell_smoke: %s\n", made.error().c_str());
    return 1;
  }
  std::shared_ptr<webshell::App> app = *made;
  smoke::SeenCalls seen;
  app->set_command_handler([&](webshell::Invoke call) {
    seen.add(call.command, call.args);
    if (call.command == "settings_get") {
      call.respond.ok(base::Json{{"theme", "dark"}});
    } else if (call.command == "bar_mics" && call.args.value("deep", false)) {
      // An answer too deep to write: the page's promise must still settle.
      base::Json deep = base::Json::array();
      for (int i = 0; i < 200; ++i) deep = base::Json::array({std::move(deep)});
      call.respond.ok(std::move(deep));
    } else if (call.command == "bar_mics") {
      call.respond.ok(base::Json{{"devices", {"Desk <mic>"}}, {"current", "Desk <mic>"}, {"auto", false}});
    } else if (call.command == "bar_rect" && call.args.value("later", false)) {
      // Answered from another thread once the turn's other answers have gone back.
      std::thread([respond = call.respond] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        respond.ok("later");
      }).detach();
    } else if (call.command == "bar_action" || call.command == "bar_rect") {
      call.respond.ok(nullptr);
    } else {
      return false;
    }
    return true;
  });
  webshell::WindowOptions bar;
  bar.label = "bar";
  bar.url = "bar.html?desk=1";
  bar.title = "Orvel bar";
  bar.width = 660;
  bar.height = 300;
  bar.decorations = false;
  bar.transparent = true;
  bar.always_on_top = true;
  bar.resizable = false;
  bar.focused = false;
  bar.skip_taskbar = true;
  bar.all_workspaces = true;
  bar.commands = orvel::window_access("bar");
  if (auto r = app->create_window(bar); !r) return fail(*app, r.error().c_str());

  int status = 0;
  std::jthread driver([&] {
    using namespace std::chrono_literals;
    // theme.js asks for the settings as soon as the page loads.
    if (!seen.wait_for([](auto& c, auto&) { return c == "settings_get"; }, 20s)) {
      status = fail(*app, "the page never called settings_get");
      return;
    }
    const std::string view =
        R"({"kind":"listening","free":true,"text":"","retry":false,"note":null,"icon":"","verbatim":true,)"
        R"("miclevel":null,"flip":false,"subleft":false,"keys":["Alt","Space"],"update":null,)"
        R"("levels":[0.4,0.7,1,0.6,0.9,0.5,0.8,1,0.45,0.75,0.55,0.35]})";
    // theme.js runs before bar.js, so push until the page draws, as the bar thread does.
    bool drawn = false;
    for (int i = 0; i < 50 && !drawn; ++i) {
      (void)app->eval("bar", "window.veskBar&&window.veskBar(" + view + ")");
      drawn = seen.wait_for([](auto& c, auto& a) { return c == "bar_rect" && a.value("w", 0.0) > 0; }, 200ms);
    }
    if (!drawn) {
      status = fail(*app, "no bar_rect with a width after the push");
      return;
    }
    // Round trip: the page asks for the microphones and sends back what it got.
    (void)app->eval("bar",
                    "window.webshell.invoke('bar_mics',{}).then(function(v){"
                    "window.webshell.invoke('bar_action',{action:'echo',arg:JSON.stringify(v)})})");
    bool echoed = seen.wait_for(
        [](auto& c, auto& a) {
          return c == "bar_action" && a.value("action", "") == "echo" &&
                 a.value("arg", "").find("Desk <mic>") != std::string::npos;
        },
        10s);
    if (!echoed) {
      status = fail(*app, "the answer of bar_mics never reached the page");
      return;
    }
    // Calls of one turn travel together: the answer given at once and the one
    // given later from another thread both reach the page, each to its own call.
    (void)app->eval(
        "bar",
        "Promise.all([window.webshell.invoke('bar_rect',{later:true}),window.webshell.invoke('bar_mics',{})])"
        ".then(function(v){window.webshell.invoke('bar_action',{action:'both',arg:JSON.stringify(v)})})");
    bool both = seen.wait_for(
        [](auto& c, auto& a) {
          return c == "bar_action" && a.value("action", "") == "both" &&
                 a.value("arg", "").starts_with("[\"later\",{") &&
                 a.value("arg", "").find("Desk <mic>") != std::string::npos;
        },
        10s);
    if (!both) {
      status = fail(*app, "the answers of one turn did not all reach their calls");
      return;
    }
    // An answer that cannot be written reaches the page as an error.
    (void)app->eval("bar",
                    "window.webshell.invoke('bar_mics',{deep:true}).then(function(){"
                    "window.webshell.invoke('bar_action',{action:'deep',arg:'resolved'})},function(e){"
                    "window.webshell.invoke('bar_action',{action:'deep',arg:String(e)})})");
    bool settled = seen.wait_for(
        [](auto& c, auto& a) {
          return c == "bar_action" && a.value("action", "") == "deep" &&
                 a.value("arg", "").find("the answer could not be written") != std::string::npos;
        },
        10s);
    if (!settled) {
      status = fail(*app, "an answer too deep to write did not reach the page as an error");
      return;
    }
    // A command outside the bar's list is refused before any handler sees it.
    (void)app->eval("bar",
                    "window.webshell.invoke('hub_info',{}).catch(function(e){"
                    "window.webshell.invoke('bar_action',{action:'refused',arg:String(e)})})");
    if (!seen.wait_for([](auto& c, auto& a) { return c == "bar_action" && a.value("action", "") == "refused"; }, 10s)) {
      status = fail(*app, "a refused command did not fail in the page");
      return;
    }
    for (const auto& [c, a] : seen.calls) {
      if (c == "hub_info") {
        status = fail(*app, "hub_info reached the handler from the bar");
        return;
      }
    }
    // Hostile messages: the page rewrites the bridge's next message (JSON.stringify
    // sees the window's token). Deep nesting with and without the token is
    // dropped; a numeric "cmd" is answered with an error; the app lives on.
    const std::string deep = "'['.repeat(60000)+']'.repeat(60000)";
    (void)app->eval("bar", "window.webkit.messageHandlers.webshell.postMessage(" + deep + ")");
    (void)app->eval("bar",
                    "(function(){var o=JSON.stringify;JSON.stringify=function(m){JSON.stringify=o;"
                    "return '{\"token\":\"'+m.token+'\",\"id\":'+m.id+',\"kind\":\"invoke\",\"cmd\":\"bar_action\","
                    "\"args\":'+" +
                        deep + "+'}'};window.webshell.invoke('bar_action',{})})()");
    (void)app->eval("bar",
                    "(function(){var o=JSON.stringify;JSON.stringify=function(m){JSON.stringify=o;"
                    "return '{\"token\":\"'+m.token+'\",\"id\":'+m.id+',\"kind\":\"invoke\",\"cmd\":5}'};"
                    "window.webshell.invoke('x',{}).catch(function(e){"
                    "window.webshell.invoke('bar_action',{action:'numeric',arg:String(e)})})})()");
    bool numeric_answered = seen.wait_for(
        [](auto& c, auto& a) {
          return c == "bar_action" && a.value("action", "") == "numeric" &&
                 a.value("arg", "").find("must be a text") != std::string::npos;
        },
        10s);
    if (!numeric_answered) {
      status = fail(*app, "a numeric cmd was not answered with an error");
      return;
    }
    // The page sends a bar action named `name` when asked to: it still answers.
    auto answers = [&](const std::string& name) {
      (void)app->eval("bar", "window.webshell.invoke('bar_action',{action:'" + name + "',arg:''})");
      return seen.wait_for([&](auto& c, auto& a) { return c == "bar_action" && a.value("action", "") == name; }, 10s);
    };
    if (!answers("alive")) {
      status = fail(*app, "the bridge stopped answering after hostile messages");
      return;
    }
    for (const auto& [c, a] : seen.calls) {
      if (c == "bar_action" && a.is_array()) {
        status = fail(*app, "a deep message reached the handler");
        return;
      }
    }
    // The web process dies: the page loads again (theme.js asks for the settings
    // anew) and answers as before.
    std::uint64_t loads = app->page_loads("bar");
    std::size_t asked = seen.count("settings_get");
    if (!kill_web_process()) {
      status = fail(*app, "no web process to kill");
      return;
    }
    if (!seen.wait_count("settings_get", asked + 1, 20s)) {
      status = fail(*app, "the page did not load again after its web process was killed");
      return;
    }
    for (int i = 0; i < 100 && app->page_loads("bar") == loads; ++i) std::this_thread::sleep_for(100ms);
    if (app->page_loads("bar") != loads + 1) {
      status = fail(*app, "the page's load was not counted once more");
      return;
    }
    if (!answers("back")) {
      status = fail(*app, "the page loaded again does not answer");
      return;
    }
    std::printf(
        "webshell_smoke: page loaded, view pushed, round trip answered, a deep answer settled, hostile messages "
        "refused, "
        "loaded again after its web process died\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
    app->exit(0);
  });
  int code = app->run();
  driver.join();
  return status ? status : code;
}
