#include "account/commands.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "account/relay.h"
#include "account/session.h"
#include "account/sign_in.h"
#include "base/file.h"
#include "base/log.h"
#include "base/unicode.h"
#include "config/config.h"
#include "history/history.h"
#include "runtime/jobs.h"

namespace account {
namespace {

using namespace std::chrono_literals;

// The row limit handed to the history search, so an export holds at most this many entries.
constexpr std::int64_t kExportRows = 1'000'000;
constexpr const char* kNotThisEmail = "That is not the email on this account.";

void set_account_email(std::string email) {
  (void)config::update_config([&](config::Config& c) { c.account_email = std::move(email); });
}

std::string user_dirs_value(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return {};
    return std::string(value.substr(1, value.size() - 2));
  }
  return {};
}

}  // namespace

base::Json account_state() { return load_account_state(); }

void account_open(std::string_view what) { open_account_link(what); }

CommandAnswer account_send_code(std::string_view email, bool resend) {
  if (runtime::demo_flag()) return std::unexpected(offline_sign_in_error());
  return request_sign_in_code(config::load_config().relay_url, email, resend);
}

CommandAnswer account_verify(std::string_view email, std::string_view code) {
  if (runtime::demo_flag()) return std::unexpected(offline_sign_in_error());
  auto verified = sign_in_verify(config::load_config().relay_url, email, code);
  if (!verified) return std::unexpected(std::move(verified).error());
  // Stored trimmed and in lower case, the same form account_delete gives the typed address before
  // it compares the two.
  set_account_email(base::to_lower(base::trim(email)));
  base::log_line("signed in");
  return load_account_state();
}

base::Json account_refresh() {
  if (runtime::demo_flag()) return load_account_state();
  // A failed fetch is logged and not returned; the caller still gets the state as it can be loaded
  // locally.
  if (auto fetched = fetch_account(config::load_config().relay_url); !fetched)
    base::log_line(fmt::format("account: {}", fetched.error()));
  return load_account_state();
}

base::Json account_signout() {
  if (runtime::demo_flag()) return load_account_state();
  sign_out(config::load_config().relay_url);
  set_account_email("");
  base::log_line("signed out");
  return load_account_state();
}

base::Result<base::Json> account_remove_device(std::string_view id) {
  if (runtime::demo_flag()) return load_account_state();
  // Kept in a local so that the removal and the fetch after it go to the same relay, even if the
  // settings change in between.
  std::string relay_url = config::load_config().relay_url;
  auto removed = relay_request_authorized(relay_url, "/account/device/remove", base::Json{{"device_id", id}});
  if (!removed) return base::fail(relay_error_text(removed.error()));
  (void)fetch_account(relay_url);
  return load_account_state();
}

base::Result<base::Json> account_delete(std::string_view email) {
  if (runtime::demo_flag()) return load_account_state();
  config::Config settings = config::load_config();
  std::string typed = base::to_lower(base::trim(email));
  std::string stored = base::to_lower(settings.account_email);
  // Two empty addresses would let an empty confirmation delete the account.
  if (typed.empty() || stored.empty() || typed != stored) return base::fail(kNotThisEmail);
  auto deleted =
      relay_request_authorized(settings.relay_url, "/account/delete", base::Json{{"confirm", base::trim(email)}});
  if (!deleted) {
    std::uint16_t status = deleted.error().status;
    if (status == 404 || status == 405)
      return base::fail("Deleting an account is not switched on yet. Email {} and we will do it.",
                        config::kSupportEmail);
    return base::fail(relay_error_text(deleted.error()));
  }
  sign_out(settings.relay_url);
  set_account_email("");
  base::log_line("account deleted");
  return load_account_state();
}

std::string civil_date(std::uint64_t unix_seconds) {
  // Days to the proleptic Gregorian date, with years counted from March.
  std::int64_t z = static_cast<std::int64_t>(unix_seconds / 86400) + 719468;
  // An era is 400 years, or 146097 days. The input is unsigned, so the day count is positive and
  // plain division rounds down as needed.
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For day 19782, z is 739250, era 5 and doe
  // 8765, which gives yoe 23 and a March-based year of 2023.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them in a row span 153 days. Day 365 of that year
  // gives mp 11 and day 29.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began the March before, so they belong to the next
  // calendar year: the example ends as 2024-02-29.
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::filesystem::path download_dir() {
  const char* home_env = std::getenv("HOME");
  std::filesystem::path home = home_env ? home_env : "";
  auto dirs = base::read_file(base::xdg_base_dir("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  if (dirs) {
    std::string value = user_dirs_value(*dirs, "XDG_DOWNLOAD_DIR");
    // Drops the six characters of "$HOME/", slash included. A remainder starting with a slash
    // would be absolute and replace the home folder when joined.
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value.starts_with("/")) return value;
  }
  return home / "Downloads";
}

base::Result<base::Json> account_export() {
  std::filesystem::path folder = runtime::demo_flag() ? base::data_dir() : download_dir();
  config::Config settings = config::load_config();
  auto db = TRY(history::open_history(base::data_dir()));
  auto rows = TRY(history::history_search(db, "", 0, kExportRows));
  std::string date = civil_date(credentials::account_session().clock->unix_seconds());
  base::Json history = base::Json::array();
  for (const auto& row : rows)
    history.push_back(base::Json{{"time", row.ts}, {"app", row.app}, {"said", row.raw}, {"typed", row.text}});
  base::Json out{{"exported", date},
                 {"history", std::move(history)},
                 {"dictionary", settings.words},
                 {"replacements", settings.replacements},
                 {"snippets", settings.snippets}};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::path path = folder / fmt::format("Orvel-export-{}.json", date);
  TRY(base::atomic_write(path, base::write_pretty_json(out), 0600));
  base::log_line("data exported");
  return base::Json{{"path", path.string()}};
}

// A 400 counts as yes, because the path exists and merely rejected the empty body. 401 and 404
// mean no, and anything else, such as 500, stays undecided so that the loop asks again.
std::uint8_t probe_outcome(long status) {
  if ((status >= 200 && status < 300) || status == 400) return 1;
  if (status == 401 || status == 404) return 0;
  return 2;
}

void account_status_loop(std::stop_token stop, base::Clock& clock) {
  try {
    auto& s = credentials::account_session();
    while (!stop.stop_requested()) {
      config::Config settings = config::load_config();
      std::uint8_t accounts = 2;
      {
        std::lock_guard lock(s.lock);
        accounts = s.accounts;
      }
      if (accounts == 2) {
        // Only the status counts: an empty or non-JSON success is still an answer.
        auto answer = relay_exchange(settings.relay_url, "POST", "/auth/code", base::Json::object(), std::nullopt);
        std::uint8_t seen = answer ? probe_outcome(answer->status) : 2;
        std::lock_guard lock(s.lock);
        s.accounts = seen;
      }
      if (sign_in_mode(settings) == "account")
        if (auto fetched = fetch_account(settings.relay_url); !fetched)
          base::log_line(fmt::format("account: {}", fetched.error()));
      if (!clock.sleep_for(60s, stop)) return;
    }
  } catch (const std::exception& e) {
    base::log_line(fmt::format("account: status loop stopped: {}", e.what()));
  }
}

void start_account_status_loop() {
  static std::jthread loop([](std::stop_token stop) { account_status_loop(stop); });
}

}  // namespace account
