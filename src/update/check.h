#pragma once
// The update check: endpoint, reachability probe, the updater's check and
// download with progress, and its schedule.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"

namespace config {
struct Config;
}
namespace webshell {
class App;
}

namespace update {

inline constexpr std::string_view kCheckFailed = "Couldn't check for updates";

// True while a check_for_update runs.
std::atomic<bool>& update_check_running();

// The endpoint of this check: "VESK_UPDATE_URL" as given when it is valid text
// and not blank, else the built-in one.
std::string update_endpoint(std::string_view built_in);
// The address parsed as an absolute URL, as libcurl normalises it.
[[nodiscard]] base::Result<std::string> parse_endpoint(std::string_view text);

// The error text cut before its first "?", so no query reaches a log line.
std::string cut_at_query(std::string_view text);

// A GET with a client of its own (not the relay's), redirects followed, 15 s;
// answers the status without reading the body, or the transfer's error.
[[nodiscard]] base::Result<long> probe_endpoint(const std::string& url);

// Download percentages: 0 without a total, whole numbers, reported only on change.
class ProgressCounter {
 public:
  // The new percentage when it differs from the last one reported.
  std::optional<std::uint8_t> chunk(std::size_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t downloaded_ = 0;
  int last_ = 255;
};

using ProgressHook = std::function<void(std::uint8_t pct)>;

// One whole check and download; false only when the check itself failed.
bool check_for_update(bool from_hub, const ProgressHook& hook = {});

// The periodic schedule: 60 s, then 21600 s, or 3600 s after a failed check.
struct LoopDeps {
  base::Clock* clock = nullptr;
  std::function<bool()> has_handle;  // the application handle is published
  std::function<bool()> auto_update;  // the setting, read at every wake-up
  std::function<bool()> check;        // one automatic check
};
void update_check_loop(std::stop_token stop, const LoopDeps& deps);
LoopDeps default_loop_deps();
// Starts the loop on the update clock; the thread stops when the handle goes.
[[nodiscard]] std::jthread start_update_checker();

// The hub's check: one check as a request from the hub, on a counted
// background thread.
void update_check_thread();
void start_update_check_thread();

// The install before start: one automatic check, its result sent on the
// channel, then the install of a ready update through this handle.
void install_ready_update_thread(base::Sender<bool> tx, std::shared_ptr<webshell::App> handle);

// An update ready for more than seven days is installed before the bar starts;
// a stamp in the future counts as not waiting at all.
bool update_waited_too_long(const config::Config& settings, std::uint64_t now_unix_s);

// The setup step's part: when an update has waited more than seven days, logs,
// starts the thread above and waits at most 20 s on the clock for its result.
// True when it ran.
bool install_before_start(const std::shared_ptr<webshell::App>& handle, base::Clock& clock);

}  // namespace update
