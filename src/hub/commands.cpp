#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "bar_state/bar_state.h"
#include "base/background.h"
#include "base/log.h"
#include "base/unicode.h"
#include "clipboard/clipboard.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "history/history.h"
#include "hotkeys/hotkeys.h"
#include "hub/hub.h"
#include "onboarding/onboarding.h"
#include "platform/desktop_keys.h"
#include "platform/event_tap.h"
#include "platform/words.h"
#include "platform/workspace.h"
#include "runtime/jobs.h"
#include "tidy/tidy.h"
#include "webshell/app.h"

namespace hub {

namespace {

// Keeps unset apart from empty: an unset variable gives nullopt, an empty one an empty string.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

base::Result<history::Database> hub_open_history() { return history::open_history(base::data_dir()); }

std::string greeting_name(const config::Config& settings) {
  // A name of nothing but spaces counts as none.
  std::string own = base::trim(settings.user_name);
  if (!own.empty()) return own;
  auto from_env = env("USERNAME");
  // USER is asked only when USERNAME is unset; an empty USERNAME ends the search and gives an
  // empty name. A login of "guest" becomes "Guest".
  if (!from_env) from_env = env("USER");
  return base::capitalise_first(from_env.value_or(""));
}

base::Json hub_info() {
  config::Config settings = config::load_config();
  base::Json info = base::Json::object();
  info["name"] = greeting_name(settings);
  info["hold"] = settings.hold_to_talk;
  info["hands_free"] = settings.hands_free;
  // No hold chord works here: the pages teach the hands-free shortcut instead.
  info["hold_missing"] = hotkeys::only_desktop_shortcut();
  info["no_tray"] = platform::tray_host_missing();
  info["dismissed"] = settings.dismissed_banners;
  info["demo"] = runtime::demo_flag();
  // The page draws its own window buttons: no native ones float over it here.
  info["mac"] = false;
  info["onboarding"] = onboarding::onboarding_due(settings.onboarding);
  info["onboarding_state"] = settings.onboarding;
  info["keys_ready"] = hotkeys::event_tap_installed();
  info["mac_perms"] = desktop::permission_status();
  info["perm_actions"] = desktop::permission_actions();
  // What the session's keyboard route needs, as the Help page names it.
  auto taps = platform::event_tap_service();
  info["keys_route"] = taps ? std::string(taps->needs()) : std::string(platform::words::kInputAccess);
  return info;
}

base::Result<base::Json> hub_history(std::string_view query, std::int64_t offset) {
  auto db = TRY(hub_open_history());
  // Asks for one row more than a page holds, which saves a separate count. If 301 rows come back,
  // the last is cut off and "more" is true; exactly 300 leave it false.
  auto rows = TRY(history::history_search(db, query, std::max<std::int64_t>(offset, 0), kPageRows + 1));
  const bool more = static_cast<std::int64_t>(rows.size()) > kPageRows;
  if (more) rows.resize(kPageRows);
  base::Json list = base::Json::array();
  for (const auto& row : rows) list.push_back(history::history_row_json(row));
  base::Json page = base::Json::object();
  page["rows"] = std::move(list);
  page["more"] = more;
  return page;
}

namespace {

// The last answer, kept until this process writes the history again (or the data
// folder changes): a poll while nothing changed opens no file.
struct PulseKept {
  std::mutex mutex;
  std::filesystem::path folder;
  std::uint64_t writes = 0;
  std::string value;
};
PulseKept& pulse_kept() {
  static PulseKept kept;
  return kept;
}

std::string read_pulse() {
  auto db = hub_open_history();
  if (!db) return "";
  // Two statements: max(id) is one look at the row-id tree, count(*) walks the
  // smallest index; together they take a fifth of the one combined aggregate.
  auto newest = db->prepare("select coalesce(max(id),0) from history");
  auto rows = db->prepare("select count(*) from history");
  if (!newest || !rows) return "";
  auto a = newest->step();
  auto b = rows->step();
  if (!a || !*a || !b || !*b) return "";
  return fmt::format("{}:{}", newest->int64(0).value_or(0), rows->int64(0).value_or(0));
}

}  // namespace

std::string hub_pulse() {
  auto& kept = pulse_kept();
  std::lock_guard lock(kept.mutex);
  // Read before the file: a write in between makes the next poll read again.
  const std::uint64_t writes = history::history_writes();
  std::filesystem::path folder = base::data_dir();
  if (!kept.value.empty() && kept.writes == writes && kept.folder == folder) return kept.value;
  std::string value = read_pulse();
  kept.value = value;
  kept.writes = writes;
  kept.folder = std::move(folder);
  return value;
}

base::Result<void> hub_copy(std::string_view text) {
  if (runtime::demo_flag()) {
    base::log_line("hub demo: copy ignored");
    return {};
  }
  return clipboard::clipboard_set_text(text);
}

void hub_paste(const webshell::CommandContext& ctx, std::string_view text) {
  if (runtime::demo_flag()) {
    base::log_line("hub demo: paste ignored");
    return;
  }
  // The application behind the hub becomes frontmost again before the paste.
  if (ctx.app) (void)ctx.app->hide(kHubLabel);
  base::start_background([text = std::string(text)]() mutable {
    // Where the session cannot press the keys or has no clipboard, the bar says so.
    auto pasted = clipboard::delayed_paste_thread(std::move(text));
    if (pasted && *pasted != clipboard::Pasted::Pressed) {
      bar::bar_set_phase(bar::BarPhase::error(std::string(platform::words::kNoPasteKeysBar)));
    } else if (!pasted && pasted.error() == clipboard::kNoPasteboardError) {
      bar::bar_set_phase(bar::BarPhase::error(std::string(platform::words::kNoClipboardBar)));
    }
  });
}

base::Result<std::string> hub_retry(std::int64_t id) {
  if (runtime::demo_flag()) return base::fail("hub demo: retry ignored");
  auto text = TRY(history::retry_history_row(id, tidy::retry_transcript));
  // Reached only after a successful retry. The kept total checks ids, row count and the newest
  // row, so new text in an older row would go unnoticed without this.
  forget_word_total();
  return text;
}

void hub_dismiss(std::string_view id) {
  // An id already stored writes nothing; a failed save is dropped, the hint comes back next start.
  (void)config::update_config_checked([&](config::Config& c) -> base::Result<void> {
    auto& ids = c.dismissed_banners;
    // The error is the way to leave the update without saving; the caller ignores it.
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return base::fail("already dismissed");
    ids.emplace_back(id);
    return {};
  });
}

void hub_win(const webshell::CommandContext& ctx, std::string_view action) {
  webshell::App* app = ctx.app;
  if (!app || !app->has_window(kHubLabel)) return;
  if (action == "min") {
    (void)app->minimize(kHubLabel);
    return;
  }
  if (action == "max") {
    auto maximized = app->is_maximized(kHubLabel);
    if (maximized && *maximized) {
      (void)app->unmaximize(kHubLabel);
    } else {
      (void)app->maximize(kHubLabel);
    }
    return;
  }
  // The tray menu's items, offered here where the desktop shows no tray.
  if (action == "quit") {
    base::log_line("hub: quit from the tray menu's items");
    app->exit(0);
    return;
  }
  if (action == "paste") {
    (void)app->hide(kHubLabel);  // the paste goes to the app behind the hub
    if (const auto* tx = runtime::controller_sender().get()) tx->send(runtime::HotkeyAction::PasteLast);
    return;
  }
  // "close" and anything else: hidden, never closed.
  (void)app->hide(kHubLabel);
}

void open_data_folder() {
  if (runtime::demo_flag()) {
    base::log_line("hub demo: open folder ignored");
    return;
  }
  auto workspace = platform::workspace();
  if (!workspace) return;
  if (auto opened = workspace->open(base::data_dir().string()); !opened) {
    base::log_line(fmt::format("open data folder failed: {}", opened.error()));
  }
}

}  // namespace hub
