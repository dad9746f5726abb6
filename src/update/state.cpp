#include "update/state.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "bar_state/bar_state.h"
#include "base/log.h"
#include "base/semver.h"
#include "base/unicode.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "runtime/jobs.h"
#include "settings/settings.h"
#include "update/check.h"
#include "webshell/app.h"

namespace update {

namespace {

constexpr auto kBusyFor = std::chrono::seconds(4);
// The demo's refusal lies this far in the future. Its age is clamped to zero until then, so "busy"
// stays true for 3604 seconds instead of 4.
constexpr auto kDemoBusyAhead = std::chrono::seconds(3600);

struct UpdateStore {
  std::optional<PendingUpdate> pending;
  std::string toasted;
  std::optional<base::MonoTime> refused_at;
  UpdatePhase phase;
  std::optional<UpdatePhase> demo_phase;
  // Whether a check has answered in this run: before, "up to date" is unknown.
  bool checked = false;
  bool announce = false;
  // The updater whose install waits for the end of the run to start the new program.
  std::shared_ptr<webshell::Updater> restart;

  const UpdatePhase& shown() const { return demo_phase ? *demo_phase : phase; }
};

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}
UpdateStore& store() {
  static UpdateStore s;
  return s;
}

struct Globals {
  std::mutex mutex;
  UpdaterPlugin plugin;
  // Not owned: a clock set here must outlive its use, as update_clock hands out a reference that
  // is used after the lock is gone.
  base::Clock* clock = &base::system_clock();
  std::function<void()> refresh;
};
Globals& globals() {
  static Globals g;
  return g;
}

// Atomic so that it can be read without the store's lock. It is raised under that lock, together
// with taking the package.
std::atomic<bool>& installing_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// A version that does not read counts as not newer.
bool newer_than(std::string_view candidate, std::string_view running) {
  // Compared as semver, not as text: 0.10.0 is newer than 0.9.2.
  auto a = base::parse_semver(candidate), b = base::parse_semver(running);
  return a && b && base::semver_compare(*a, *b) > 0;
}

}  // namespace

std::string_view phase_word(PhaseKind kind) {
  switch (kind) {
    case PhaseKind::UpToDate: return "uptodate";
    case PhaseKind::Checking: return "checking";
    case PhaseKind::Downloading: return "downloading";
    case PhaseKind::Ready: return "ready";
    case PhaseKind::Installing: return "installing";
    case PhaseKind::Failed: return "failed";
  }
  return "uptodate";
}

void register_updater_plugin(UpdaterPlugin plugin) {
  std::lock_guard lock(globals().mutex);
  globals().plugin = std::move(plugin);
}
UpdaterPlugin updater_plugin() {
  std::lock_guard lock(globals().mutex);
  return globals().plugin;
}
void set_update_clock(base::Clock& clock) {
  std::lock_guard lock(globals().mutex);
  globals().clock = &clock;
}
base::Clock& update_clock() {
  std::lock_guard lock(globals().mutex);
  return *globals().clock;
}

void set_refresh_tray_menu(std::function<void()> refresh) {
  std::lock_guard lock(globals().mutex);
  globals().refresh = std::move(refresh);
}

void refresh_tray_menu() {
  const auto* app = runtime::shared_app_handle().get();
  if (!app || !*app) return;
  std::function<void()> refresh;
  {
    // Copied out because run_on_main runs inline on the main thread; calling it under this lock
    // would deadlock as soon as the callback used one of the functions that take the same mutex.
    std::lock_guard lock(globals().mutex);
    refresh = globals().refresh;
  }
  if (!refresh) return;
  // Posted, never waited for: the main thread may itself be waiting on the
  // thread that made the phase ready (the install before start).
  (*app)->run_on_main(std::move(refresh));
}

void set_update_state(UpdatePhase phase) {
  bool ready = phase.kind == PhaseKind::Ready;
  {
    std::lock_guard lock(store_mutex());
    if (phase.kind != PhaseKind::Checking) store().checked = true;
    store().phase = std::move(phase);
  }
  if (ready) refresh_tray_menu();
}

void set_download_progress(std::uint8_t pct) {
  std::lock_guard lock(store_mutex());
  store().phase = UpdatePhase::downloading(pct);
}

// The detail goes only to the log; the message is what the hub shows.
void fail_update(std::string_view message, std::string_view detail) {
  base::log_line(fmt::format("update: {}", detail));
  set_update_state(UpdatePhase::failed(std::string(message)));
}

std::optional<std::string> pending_update_version() {
  std::lock_guard lock(store_mutex());
  // Goes by the shown phase, so a demo's ready version is answered even though no package is kept
  // for it.
  const auto& shown = store().shown();
  if (shown.kind != PhaseKind::Ready) return std::nullopt;
  return shown.text;
}

void keep_downloaded_update(PendingUpdate pending) {
  // Declared outside the locked block so that the replaced package's bytes are freed after the
  // unlock and readers do not wait for it.
  std::optional<PendingUpdate> old;
  {
    std::lock_guard lock(store_mutex());
    old = std::exchange(store().pending, std::move(pending));
  }
}

UpdatePhase real_update_phase() {
  std::lock_guard lock(store_mutex());
  return store().phase;
}
UpdatePhase shown_update_phase() {
  std::lock_guard lock(store_mutex());
  return store().shown();
}

bool install_under_way() { return installing_flag().load(); }

std::uint64_t unix_now() { return update_clock().unix_seconds(); }

base::Json update_state_json() {
  UpdatePhase shown;
  std::optional<base::MonoTime> refused_at;
  bool checked = false;
  {
    std::lock_guard lock(store_mutex());
    shown = store().shown();
    refused_at = store().refused_at;
    checked = store().checked || store().demo_phase.has_value();
  }
  bool busy = false;
  if (refused_at) {
    auto ago = update_clock().now() - *refused_at;
    if (ago < base::Duration::zero()) ago = base::Duration::zero();
    busy = std::chrono::duration_cast<std::chrono::seconds>(ago) < kBusyFor;
  }
  bool auto_update = config::load_config_kept().auto_update;
  base::Json j = base::Json::object();
  j["state"] = phase_word(shown.kind);
  j["version"] = shown.kind == PhaseKind::Ready ? shown.text : "";
  j["pct"] = shown.kind == PhaseKind::Downloading ? shown.pct : 0;
  j["msg"] = shown.kind == PhaseKind::Failed ? shown.text : "";
  j["current"] = settings::kVersion;
  j["busy"] = busy;
  j["auto"] = auto_update;
  j["checked"] = checked;
  return j;
}

base::Result<void> install_update(std::shared_ptr<webshell::App> handle) {
  if (shown_update_phase().kind == PhaseKind::Installing || install_under_way()) return {};

  // Refusal: one lock after the other, never two at once.
  bool dictating = false;
  {
    auto bar = bar::bar_state_lock();
    dictating = bar->phase.kind != bar::PhaseKind::Idle;
  }
  if (!dictating) dictating = hotkeys::dictation_active();
  if (dictating) {
    auto now = update_clock().now();
    std::lock_guard lock(store_mutex());
    store().refused_at = now;
    return base::fail(std::string(kFinishFirst));
  }
  if (runtime::demo_flag()) return base::fail("demo");

  std::optional<PendingUpdate> taken;
  {
    std::lock_guard lock(store_mutex());
    if (installing_flag().load()) return {};
    taken = std::exchange(store().pending, std::nullopt);
    if (taken) installing_flag().store(true);
  }
  if (!taken) return base::fail("nothing to install");
  const std::string version = taken->update.version;

  auto stamp = config::Stamp{version, unix_now()};
  (void)config::update_config([&](config::Config& c) { c.update_installing = stamp; });

  base::log_line(fmt::format("update: installing {}", version));
  set_update_state(UpdatePhase::installing());

  // Puts the update back and reports; the next try installs it again.
  auto failed = [&](std::string detail) -> base::Result<void> {
    {
      std::lock_guard lock(store_mutex());
      store().pending = std::move(*taken);
      installing_flag().store(false);
    }
    fail_update(kTryLater, detail);
    return base::fail(std::string(kTryLater));
  };

  UpdaterPlugin plugin = updater_plugin();
  if (!plugin.factory) return failed("install failed: no updater");
  auto updater = plugin.factory(plugin.settings);
  if (!updater) return failed(fmt::format("install failed: {}", updater.error()));
  if (auto done = (*updater)->install(taken->update, taken->bytes); !done)
    return failed(fmt::format("install failed: {}", done.error()));

  if (!handle) {
    if (const auto* published = runtime::shared_app_handle().get()) handle = *published;
  }
  // Without a handle the new program waits for the next start; the phase stays installing.
  if (!handle) return {};
  // The run ends as a Quit does (clipboard, history, mute, threads); the
  // program entry then starts the new program (restart_into_update).
  {
    std::lock_guard lock(store_mutex());
    store().restart = std::shared_ptr<webshell::Updater>(std::move(*updater));
  }
  base::log_line(fmt::format("update: {} installed, restarting once Orvel has ended", version));
  handle->exit(0);
  return {};
}

bool restart_requested() {
  std::lock_guard lock(store_mutex());
  return store().restart != nullptr;
}

void restart_into_update() {
  std::shared_ptr<webshell::Updater> updater;
  {
    std::lock_guard lock(store_mutex());
    updater = std::exchange(store().restart, nullptr);
  }
  if (!updater) return;
  // The real restart replaces the process; it returns only when it failed,
  // with the previous program back in place, which then starts again (its
  // start finds the install did not take).
  auto restarted = updater->restart();
  if (restarted) return;
  base::log_line(fmt::format("update: restart failed: {}; starting the previous program", restarted.error()));
  if (auto again = updater->restart(); !again)
    base::log_line(fmt::format("update: the previous program did not start either: {}", again.error()));
}

void note_version_at_start() {
  const std::string running(settings::kVersion);
  const std::uint64_t now = unix_now();
  bool changed = false;
  auto saved = config::update_config_checked([&](config::Config& c) -> base::Result<void> {
    // A first start has nothing to compare with, so it records the version without logging an
    // update.
    if (c.last_version.empty()) {
      c.last_version = running;
      changed = true;
    } else if (c.last_version != running) {
      base::log_line(fmt::format("updated {} -> {}", c.last_version, running));
      c.last_version = running;
      changed = true;
    }
    // Judged once, then cleared. With a stamp for 0.9.2, running 0.9.1 means the install did not
    // take and is recorded as failed; running 0.9.2 only clears the stamp.
    if (c.update_installing) {
      if (c.update_installing->version != running) {
        base::log_line(fmt::format("update to {} failed", c.update_installing->version));
        c.update_failed = config::Stamp{c.update_installing->version, now};
      }
      c.update_installing.reset();
      changed = true;
    }
    // A stamp of this version or an older one waits for nothing any more; left
    // set it would send every start through the install before start.
    if (c.update_seen && !newer_than(c.update_seen->version, running)) {
      c.update_seen.reset();
      changed = true;
    }
    // This failure means there is nothing to save, not that something went wrong.
    if (!changed) return base::fail("unchanged");
    return {};
  });
  (void)saved;  // a failed save never stops the start
}

void arm_update_notice() {
  std::lock_guard lock(store_mutex());
  auto& s = store();
  const auto& shown = s.shown();
  if (shown.kind != PhaseKind::Ready) return;
  // Assigned rather than only raised: opening the hub again after 0.9.2 was announced leaves the
  // notice off, while a ready 0.9.3 turns it on.
  s.announce = shown.text != s.toasted;
}

void apply_update_demo(std::string_view value) {
  // An unknown value leaves this at up to date, which still covers the real phase.
  UpdatePhase phase;
  std::optional<base::MonoTime> refused_at;
  if (value == "checking") {
    phase = UpdatePhase::checking();
  } else if (value == "downloading") {
    phase = UpdatePhase::downloading(42);
  } else if (value == "ready") {
    phase = UpdatePhase::ready("0.9.2");
  } else if (value == "busy") {
    phase = UpdatePhase::ready("0.9.2");
    refused_at = update_clock().now() + kDemoBusyAhead;
  } else if (value == "failed") {
    phase = UpdatePhase::failed(std::string(kTryLater));
  }
  std::lock_guard lock(store_mutex());
  store().demo_phase = std::move(phase);
  if (refused_at) store().refused_at = refused_at;
}

void apply_update_demo_from_env() {
  const char* value = std::getenv("VESK_UPDATE_DEMO");
  if (!value) return;
  std::string_view text(value);
  // A value that is not valid text counts as unset.
  if (!base::is_valid_utf8(text)) return;
  apply_update_demo(text);
}

base::Json update_state() { return update_state_json(); }

base::Json update_check() {
  // Returns without waiting for the check, so the answer is the state at this moment and later
  // polls bring the outcome. A demo starts no check.
  if (!runtime::demo_flag() && !update_check_running().load()) start_update_check_thread();
  return update_state_json();
}

base::Result<base::Json> update_install() {
  auto done = install_update();
  if (!done) return base::fail(done.error());
  return update_state_json();
}

std::optional<std::string> update_toast() {
  std::lock_guard lock(store_mutex());
  auto& s = store();
  const auto& shown = s.shown();
  if (shown.kind != PhaseKind::Ready || !s.announce) return std::nullopt;
  // Cleared under the same lock that read it, so one arming gives one notice even when two calls
  // arrive together.
  s.announce = false;
  s.toasted = shown.text;
  return shown.text;
}

void reset_update_store_for_tests() {
  std::lock_guard lock(store_mutex());
  store() = UpdateStore{};
  // The flag lives outside the store and needs its own reset. The plug-in, clock and tray callback
  // stay as registered.
  installing_flag().store(false);
}

}  // namespace update
