/*
 * Looks for a new version, downloads it and keeps it for installing. The background loop, a check
 * from the hub and the start-up install all enter through check_for_update, whose atomic flag lets
 * one check run at a time. run_check then probes the endpoint, asks the updater, downloads, and
 * stamps the version in the config; progress and outcome go to the shared update state. A false
 * result makes the loop retry sooner, while true also covers skipped checks and finding nothing
 * new.
 */
#include "update/check.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/background.h"
#include "base/log.h"
#include "base/unicode.h"
#include "cloud/tls_roots.h"
#include "config/config.h"
#include "runtime/jobs.h"
#include "update/state.h"
#include "webshell/app.h"

namespace update {

namespace {

constexpr auto kFirstWait = std::chrono::seconds(60);
// Six hours between checks, or one hour after a check that returned false.
constexpr auto kInterval = std::chrono::seconds(21600);
constexpr auto kAfterFailure = std::chrono::seconds(3600);
constexpr long kProbeTimeoutMs = 15000;
constexpr auto kUpdaterTimeout = std::chrono::milliseconds(20000);
// In seconds, like the next value: one day and seven days.
constexpr std::uint64_t kSkipFailedFor = 86400;
constexpr std::uint64_t kReadyTooLong = 604800;
constexpr auto kStartWait = std::chrono::seconds(20);

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Stops the transfer at the first byte of the body: only the status counts.
std::size_t refuse_body(char*, std::size_t, std::size_t, void* seen) {
  *static_cast<bool*>(seen) = true;
  // Taking fewer bytes than offered makes curl stop with CURLE_WRITE_ERROR, which probe_endpoint
  // accepts once the flag is set.
  return 0;
}

// Clears the running flag on every way out of a check that set it.
struct RunningGuard {
  ~RunningGuard() { update_check_running().store(false); }
};

bool run_check(bool from_hub, const ProgressHook& hook) {
  // Comes before the state changes to checking, so a version that waits for its install keeps its
  // ready state.
  if (pending_update_version()) return true;
  set_update_state(UpdatePhase::checking());

  UpdaterPlugin plugin = updater_plugin();
  std::string built_in = plugin.settings.endpoints.empty() ? "" : plugin.settings.endpoints.front();
  auto url = parse_endpoint(update_endpoint(built_in));
  if (!url) {
    fail_update(kCheckFailed, "bad update URL");
    return false;
  }

  auto status = probe_endpoint(*url);
  // A 404 counts as up to date, not as a failure. Other codes from 400 up, or no answer at all,
  // end the check as failed.
  if (status && *status == 404) {
    set_update_state(UpdatePhase::uptodate());
    return true;
  }
  if (!status || *status >= 400) {
    std::string error = status ? fmt::format("{} answered {}", *url, *status) : status.error();
    fail_update(kCheckFailed, fmt::format("check failed: {}", cut_at_query(error)));
    return false;
  }

  if (!plugin.factory) {
    fail_update(kCheckFailed, "check failed: no updater");
    return false;
  }
  webshell::UpdaterSettings settings = plugin.settings;
  // Replaces the built-in list, so the updater gets the address that was just probed.
  settings.endpoints = {*url};
  settings.timeout = kUpdaterTimeout;
  auto built = plugin.factory(settings);
  if (!built) {
    fail_update(kCheckFailed, fmt::format("check failed: {}", built.error()));
    return false;
  }
  std::unique_ptr<webshell::Updater> updater = std::move(*built);

  auto found = updater->check();
  if (!found) {
    fail_update(kCheckFailed, fmt::format("check failed: {}", found.error()));
    return false;
  }
  // There are two layers: a failed result is an error, while an empty optional inside a good one
  // means there is no newer version.
  if (!*found) {
    set_update_state(UpdatePhase::uptodate());
    return true;
  }
  webshell::Update update = std::move(**found);
  const std::string version = update.version;

  // The one-day pause after a failed install holds only for the same version and for checks that
  // do not come from the hub.
  if (!from_hub) {
    config::Config c = config::load_config();
    if (c.update_failed && c.update_failed->version == version) {
      std::uint64_t now = unix_now();
      // A stamp later than the clock gives 0 instead of wrapping round to a huge unsigned age, so
      // the pause still holds after the clock was set back.
      std::uint64_t ago = now > c.update_failed->at ? now - c.update_failed->at : 0;
      if (ago < kSkipFailedFor) {
        base::log_line(fmt::format("update: {} failed to install less than a day ago; not retrying yet", version));
        set_update_state(UpdatePhase::uptodate());
        return true;
      }
    }
  }

  set_update_state(UpdatePhase::downloading(0));
  ProgressCounter progress;
  auto bytes = updater->download(update, [&](std::size_t length, std::optional<std::uint64_t> total) {
    // Chunks that leave the whole percentage unchanged yield nothing, which spares the state and
    // the hook an update per chunk.
    if (auto pct = progress.chunk(length, total)) {
      set_download_progress(*pct);
      if (hook) hook(*pct);
    }
  });
  if (!bytes) {
    std::string detail = bytes.error().is_signature()
                             ? std::string("signature")
                             : fmt::format("download failed: {}", cut_at_query(bytes.error().message));
    fail_update(kTryLater, detail);
    // Returning true makes the loop wait the full interval after a failed download, not the
    // shorter one.
    return true;
  }
  // The bytes are stored before the ready state is set below, so whoever sees that state can find
  // them.
  keep_downloaded_update(PendingUpdate{update, std::move(*bytes)});

  const std::uint64_t now = unix_now();
  (void)config::update_config_checked([&](config::Config& c) -> base::Result<void> {
    // Keeps the first stamp of a version. Downloading it again must not restart the seven days
    // that update_waited_too_long measures.
    if (c.update_seen && c.update_seen->version == version) return base::fail("already seen");
    c.update_seen = config::Stamp{version, now};
    return {};
  });
  base::log_line(fmt::format("update: {} downloaded and verified", version));
  set_update_state(UpdatePhase::ready(version));
  return true;
}

}  // namespace

std::atomic<bool>& update_check_running() {
  static std::atomic<bool> running{false};
  return running;
}

std::string update_endpoint(std::string_view built_in) {
  if (const char* value = std::getenv("VESK_UPDATE_URL")) {
    std::string_view text(value);
    // A blank or malformed variable is ignored. The value is returned untrimmed because
    // parse_endpoint trims it.
    if (base::is_valid_utf8(text) && !base::trim(text).empty()) return std::string(text);
  }
  return std::string(built_in);
}

base::Result<std::string> parse_endpoint(std::string_view text) {
  // Blanks around an address are no part of it.
  std::string trimmed = base::trim(text);
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return base::fail("bad update URL");
  // With flags 0 curl refuses an address that has no scheme instead of guessing one.
  if (curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), 0) != CURLUE_OK) return base::fail("bad update URL");
  char* out = nullptr;
  // Reading the address back gives curl's normalised form. The buffer belongs to curl, so it is
  // copied and then released with curl_free.
  if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return base::fail("bad update URL");
  std::string normalised(out);
  curl_free(out);
  return normalised;
}

// Keeps a query string in an address out of messages, together with any text after it. Without a
// "?" find gives npos and the whole text stays.
std::string cut_at_query(std::string_view text) { return std::string(text.substr(0, text.find('?'))); }

base::Result<long> probe_endpoint(const std::string& url) {
  std::string roots = cloud::trusted_roots_pem().value_or("");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::fail("could not start a request");
  CURL* c = curl.get();
  // NOCOPY makes curl read straight from roots, which must therefore stay alive and unchanged
  // until the transfer is over.
  curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
  char errbuf[CURL_ERROR_SIZE] = {};
  bool body_seen = false;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
  // Keeps curl from using signals for timeouts, which matters because checks run on background
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // With a root list at hand, curl's default file and directory are switched off so that only the
  // list counts. Without one, curl's defaults stay in force.
  if (!roots.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &refuse_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body_seen);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Orvel");
  CURLcode rc = curl_easy_perform(c);
  // An answer with a body ends in the write error that refuse_body provokes, one without a body in
  // CURLE_OK; both have a status to read. A write error without the flag is a real failure.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body_seen)) {
    std::string detail = base::trim(errbuf);
    return base::fail("{}", detail.empty() ? curl_easy_strerror(rc) : detail);
  }
  long status = 0;
  // After redirects this is the status of the last response.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Reports a percentage only when it differs from the last one. With a total of 200, two bytes give
// 1 and a third still gives 1, so that call returns nothing. An unknown or zero total stays at 0,
// and bytes beyond the total are capped at 100.
std::optional<std::uint8_t> ProgressCounter::chunk(std::size_t length, std::optional<std::uint64_t> total) {
  downloaded_ += length;
  int pct = 0;
  if (total && *total > 0) pct = static_cast<int>(std::min<std::uint64_t>(downloaded_ * 100 / *total, 100));
  if (pct == last_) return std::nullopt;
  last_ = pct;
  return static_cast<std::uint8_t>(pct);
}

bool check_for_update(bool from_hub, const ProgressHook& hook) {
  // An install under way: no second download and no second ready.
  if (install_under_way()) return true;
  // exchange sets the flag and reads its old value in one step, so of two callers at once only one
  // goes on. The guard must come after it, or a refused caller would clear the flag of the running
  // check.
  if (update_check_running().exchange(true)) return true;
  RunningGuard guard;
  try {
    return run_check(from_hub, hook);
  } catch (const std::exception& e) {
    fail_update(kCheckFailed, fmt::format("check failed: {}", cut_at_query(e.what())));
    return false;
  }
}

void update_check_loop(std::stop_token stop, const LoopDeps& deps) {
  base::Clock& clock = *deps.clock;
  if (!clock.sleep_for(kFirstWait, stop)) return;
  for (;;) {
    // Reset on each round, so the long wait also applies when there is no app handle, automatic
    // updates are off or a call throws.
    auto wait = kInterval;
    try {
      if (deps.has_handle() && deps.auto_update()) wait = deps.check() ? kInterval : kAfterFailure;
    } catch (const std::exception& e) {
      base::log_line(fmt::format("update: check loop: {}", e.what()));
    }
    // A false return means that a stop was requested, which ends the thread without waiting out
    // the interval.
    if (!clock.sleep_for(wait, stop)) return;
  }
}

LoopDeps default_loop_deps() {
  LoopDeps deps;
  deps.clock = &update_clock();
  deps.has_handle = [] { return runtime::shared_app_handle().get() != nullptr; };
  // Loads the settings on each call, so switching automatic updates on or off takes effect at the
  // next round without a restart.
  deps.auto_update = [] { return config::load_config().auto_update; };
  deps.check = [] { return check_for_update(false); };
  return deps;
}

std::jthread start_update_checker() {
  // The thread owns its copy of the dependencies. Destroying the returned jthread requests a stop
  // and joins, so the caller must hold on to it for as long as checks should run.
  return std::jthread([deps = default_loop_deps()](std::stop_token stop) { update_check_loop(stop, deps); });
}

// The result can be dropped because the outcome is published in the update state.
void update_check_thread() { (void)check_for_update(true); }

void start_update_check_thread() { base::start_background(update_check_thread); }

void install_ready_update_thread(base::Sender<bool> tx, std::shared_ptr<webshell::App> handle) {
  try {
    bool ok = check_for_update(false);
    (void)tx.send(ok);
    // A true result does not mean that there is something to install, so the pending version
    // decides. The answer is sent before this step, so the waiting start-up is not held up by the
    // install.
    if (pending_update_version()) (void)install_update(handle);
  } catch (const std::exception& e) {
    base::log_line(fmt::format("update: install before start: {}", e.what()));
  }
}

bool update_waited_too_long(const config::Config& settings, std::uint64_t now_unix_s) {
  if (!settings.update_seen || !settings.auto_update) return false;
  std::uint64_t seen = settings.update_seen->at;
  // A stamp in the future counts as no wait. The limit is strict: 604800 seconds is not yet too
  // long, 604801 is.
  std::uint64_t waited = now_unix_s > seen ? now_unix_s - seen : 0;
  return waited > kReadyTooLong;
}

// True means that the install attempt was started, not that it succeeded. Start-up waits at most
// 20 seconds for the check's answer, and the background thread carries on by itself after that.
bool install_before_start(const std::shared_ptr<webshell::App>& handle, base::Clock& clock) {
  if (!update_waited_too_long(config::load_config(), clock.unix_seconds())) return false;
  base::log_line("update: ready for more than 7 days, installing before the bar starts");
  auto [tx, rx] = base::channel<bool>();
  base::start_background(
      [tx = std::move(tx), handle]() mutable { install_ready_update_thread(std::move(tx), std::move(handle)); });
  (void)clock.recv_until(rx, clock.now() + kStartWait);
  return true;
}

}  // namespace update
