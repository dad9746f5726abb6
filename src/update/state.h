#pragma once
// The self-update's process-wide state: the phase shown to the person, the
// downloaded update waiting to be installed, the install with its refusal, the
// start-up bookkeeping in the settings and the hub's four update commands.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "webshell/updater.h"

namespace webshell {
class App;
}

namespace update {

enum class PhaseKind : std::uint8_t { UpToDate, Checking, Downloading, Ready, Installing, Failed };

struct UpdatePhase {
  PhaseKind kind = PhaseKind::UpToDate;
  std::uint8_t pct = 0;  // Downloading
  std::string text;      // Ready: the version; Failed: the message

  static UpdatePhase uptodate() { return {}; }
  static UpdatePhase checking() { return {PhaseKind::Checking, 0, {}}; }
  static UpdatePhase downloading(std::uint8_t pct) { return {PhaseKind::Downloading, pct, {}}; }
  static UpdatePhase ready(std::string version) { return {PhaseKind::Ready, 0, std::move(version)}; }
  static UpdatePhase installing() { return {PhaseKind::Installing, 0, {}}; }
  static UpdatePhase failed(std::string message) { return {PhaseKind::Failed, 0, std::move(message)}; }

  bool operator==(const UpdatePhase&) const = default;
};

// The phase's word on the wire ("uptodate", "checking", ...).
std::string_view phase_word(PhaseKind kind);

// A verified download waiting for its install (memory only).
struct PendingUpdate {
  webshell::Update update;
  webshell::Bytes bytes;
};

// The framework's updater plug-in: how an updater is built, with the
// manifest's settings (endpoint, public key, TLS roots). Registered once at
// start-up; tests register a fake. The clock serves every wait and stamp here.
struct UpdaterPlugin {
  webshell::UpdaterFactory factory;
  webshell::UpdaterSettings settings;
};
void register_updater_plugin(UpdaterPlugin plugin);
// A copy of the registered plug-in (empty factory when none was registered).
UpdaterPlugin updater_plugin();
void set_update_clock(base::Clock& clock);
base::Clock& update_clock();

// What the tray's menu refresh does; called after the phase becomes ready.
// Runs on the main thread without the caller waiting, and not at all while
// the application handle is unpublished (setup not done, demos).
void set_refresh_tray_menu(std::function<void()> refresh);
void refresh_tray_menu();

// Operations; each takes the store's lock only for its own short step.
void set_update_state(UpdatePhase phase);
void set_download_progress(std::uint8_t pct);
void fail_update(std::string_view message, std::string_view detail);
std::optional<std::string> pending_update_version();
// Replaces the kept update with this one.
void keep_downloaded_update(PendingUpdate pending);
// The real phase (tests and the check read it).
UpdatePhase real_update_phase();
// The phase everything shows and acts on: the demo phase over the real one.
UpdatePhase shown_update_phase();

// True from the moment an install takes the update out of the store until it
// failed: no second install, no check and no dictation start meanwhile.
bool install_under_way();

// The hub's polled state object.
base::Json update_state_json();

inline constexpr std::string_view kFinishFirst = "Finish your dictation first";
inline constexpr std::string_view kTryLater = "Couldn't update. We'll try again later.";

// Installs the kept update. With an application handle at hand (the given
// one, else the published one) a successful install asks the main loop to end,
// and the program entry restarts once the run has ended (restart_into_update).
// Blocks the calling thread.
[[nodiscard]] base::Result<void> install_update(std::shared_ptr<webshell::App> handle = nullptr);
// True when an install waits for the end of the run to restart.
bool restart_requested();
// At the very end of a run: starts the installed program in place of this
// process; when it does not start, the previous one (back in place) starts
// again. Returns only when nothing started, or when no install asked.
void restart_into_update();

// Start-up bookkeeping of the settings, before the first-run import.
void note_version_at_start();

// Whole unix seconds of the update clock, 0 before 1970.
std::uint64_t unix_now();

// show_hub arms the once-per-version notice with this.
void arm_update_notice();

// The "VESK_UPDATE_DEMO" table, written once before the demo's windows open.
void apply_update_demo(std::string_view value);
// Reads "VESK_UPDATE_DEMO"; does nothing when it is unset.
void apply_update_demo_from_env();

// The hub's commands.
base::Json update_state();
base::Json update_check();
[[nodiscard]] base::Result<base::Json> update_install();
std::optional<std::string> update_toast();

// Forgets everything (tests only).
void reset_update_store_for_tests();

}  // namespace update
