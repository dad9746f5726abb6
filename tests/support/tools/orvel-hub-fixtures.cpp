// orvel-hub-fixtures [FOLDER] [--now UNIX_SECONDS] [--first-run]: the real
// answers of the hub's start-up commands on the hub demo's data, one JSON file
// per command, for the page tests to answer with what the core says. The
// first-run setup counts as done unless --first-run is given.
//
// The demo's rows are seeded relative to the present day; they are moved by
// whole days so that they fall on the day of --now (default: the page tests'
// fixed clock, 15:00 UTC on 3 March 2026), and the statistics are taken at that
// moment. Runs in UTC, on a scratch data folder and the simulated desktop.

#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "history/history.h"
#include "hub/hub.h"
#include "main/dispatch.h"
#include "platform/sim/sim_desktop.h"
#include "runtime/jobs.h"
#include "webshell/fake.h"

namespace {

namespace fs = std::filesystem;

constexpr double kPageTestsNow = 1772550000;  // 2026-03-03T15:00:00Z

int fail(const std::string& what) {
  std::fprintf(stderr, "orvel-hub-fixtures: %s\n", what.c_str());
  return 1;
}

double day_start(double t) { return std::floor(t / 86400) * 86400; }

// The seeded rows moved onto the day of `now`, keeping their times of day.
base::Result<void> move_rows_to(history::Database& db, double now) {
  const double shift = day_start(now) - day_start(static_cast<double>(::time(nullptr)));
  auto stmt = TRY(db.prepare("update history set ts = ts + ?1"));
  TRY(stmt.bind(1, shift));
  TRY(stmt.step());
  return {};
}

base::Result<base::Json> ask(webshell::FakeApp& app, const std::string& command, base::Json args = base::Json::object()) {
  auto answer = app.invoke("main", command, std::move(args));
  if (!answer->has_value()) return base::fail("{}: no answer", command);
  if (!(*answer)->ok) return base::fail("{}: {}", command, base::dump_compact((*answer)->value));
  return (*answer)->value;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path out = "ui/tests/fixtures/hub";
  double now = kPageTestsNow;
  bool first_run = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--first-run") {
      first_run = true;
    } else if (a == "--now" && i + 1 < argc) {
      now = std::strtod(argv[++i], nullptr);
    } else {
      out = a;
    }
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::string tmpl = (fs::temp_directory_path() / "orvel-hub-fixtures-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail("no scratch folder");
  const fs::path scratch = tmpl;
  ::setenv("VESK_DATA_DIR", scratch.c_str(), 1);
  ::setenv("VESK_CRED_MEMORY", "1", 1);
  ::setenv("VESK_PLATFORM", "sim", 1);
  ::setenv("USER", "tobin", 1);
  ::unsetenv("USERNAME");
  platform::install_sim_desktop();
  runtime::set_demo_flag();

  hub::prepare_hub_demo(false);
  if (!first_run && !config::update_config([](config::Config& c) { c.onboarding = "done"; })) {
    return fail("settings not saved");
  }
  auto db = history::open_history(scratch);
  if (!db) return fail(db.error());
  if (auto moved = move_rows_to(*db, now); !moved) return fail(moved.error());

  webshell::FakeApp app;
  if (!app.create_window({.label = "main", .commands = orvel::window_access("main")})) return fail("no window");
  app.set_command_handler([&](webshell::Invoke c) { return orvel::dispatch_command(app, std::move(c)); });

  std::vector<std::pair<std::string, base::Result<base::Json>>> answers;
  answers.emplace_back("hub_info", ask(app, "hub_info"));
  answers.emplace_back("hub_history", ask(app, "hub_history", {{"query", ""}, {"offset", 0}}));
  auto stats = hub::hub_stats_at(*db, now);
  answers.emplace_back("hub_stats", stats ? base::Result<base::Json>(hub::hub_stats_json(*stats))
                                          : base::Result<base::Json>(base::fail(stats.error())));
  answers.emplace_back("settings_get", ask(app, "settings_get"));
  answers.emplace_back("lex_get", ask(app, "lex_get"));
  answers.emplace_back("style_get", ask(app, "style_get"));

  std::error_code ec;
  fs::create_directories(out, ec);
  int status = 0;
  for (const auto& [name, value] : answers) {
    if (!value) {
      status = fail(value.error());
      continue;
    }
    if (auto written = base::atomic_write(out / (name + ".json"), base::write_pretty_json(*value) + "\n"); !written) {
      status = fail(written.error());
      continue;
    }
    std::printf("%s\n", (out / (name + ".json")).c_str());
  }
  fs::remove_all(scratch, ec);
  return status;
}
