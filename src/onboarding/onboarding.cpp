#include "onboarding/onboarding.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "audio/audio.h"
#include "base/log.h"
#include "cloud/sign_in.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "hotkeys/hotkeys.h"
#include "platform/permissions.h"
#include "platform/workspace.h"
#include "runtime/jobs.h"
#include "settings/settings.h"

namespace onboarding {

namespace {

bool start_real_mic_thread(std::string mic, std::uint32_t generation) {
  try {
    std::thread([mic = std::move(mic), generation]() mutable {
      audio::mic_level_thread(std::move(mic), generation);
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    base::log_line(fmt::format("microphone test: no thread ({})", e.what()));
    return false;
  }
}

// Null stands for the real starter, which ob_mic puts in at the time of use.
std::atomic<MicThreadStarter> starter{nullptr};

}  // namespace

void set_mic_thread_starter(MicThreadStarter s) { starter.store(s); }

// A setup already "running" is also due in mode "account", so ("running", "account") gives true
// while ("", "account") gives false.
bool onboarding_due(std::string_view state, std::string_view mode) {
  if (state == "done") return false;
  if (state == "running") return mode == "out" || mode == "account";
  return mode == "out";
}

bool onboarding_due(std::string_view state) {
  if (state == "done") return false;  // no sign-in lookup for a settled installation
  return onboarding_due(state, cloud::sign_in_mode(config::load_config()));
}

void ob_mic(bool on) {
  std::uint32_t generation = 0;
  {
    std::lock_guard lock(audio::mic_test_mutex());
    // fetch_add returns the old value, hence the + 1: a counter at 4 becomes 5 and this test gets
    // 5. Stopping counts up too, so a thread from an earlier call holds an outdated number.
    generation = audio::mic_test_generation().fetch_add(1) + 1;
    audio::mic_test_on().store(on);
    audio::mic_level().store(0);
  }
  if (!on || runtime::demo_flag()) return;
  MicThreadStarter start = starter.load();
  if (!start) start = start_real_mic_thread;
  // The meter then reads "none" rather than a level that never moves.
  if (!start(config::load_config().mic, generation)) audio::mic_level().store(audio::kMicLevelNone);
}

base::Json ob_level() {
  const std::uint32_t level = audio::mic_level().load();
  const bool none = level == audio::kMicLevelNone;
  bool blocked = false;
  if (!runtime::demo_flag()) {
    auto service = platform::permissions();
    auto status = service ? service->microphone_authorization() : std::nullopt;
    blocked = status == static_cast<std::int64_t>(platform::MicAuthorization::Denied) ||
              status == static_cast<std::int64_t>(platform::MicAuthorization::Restricted);
  }
  base::Json out = base::Json::object();
  out["level"] = none ? 0.0 : level / 1000.0;
  out["none"] = none;
  out["blocked"] = blocked;
  return out;
}

base::Result<void> ob_state(std::string_view state, bool first) {
  if (state != "running" && state != "done") return base::fail("Unknown setup state.");
  // Saved also when nothing changed; a word learned meanwhile is kept by the lock.
  config::Config saved = TRY(config::update_config([state](config::Config& c) {
    // "running" fills only an empty state, so a setup that is "done" cannot fall back.
    if (state == "done") {
      c.onboarding = "done";
    } else if (c.onboarding.empty()) {
      c.onboarding = "running";
    }
  }));
  hotkeys::set_shortcuts(saved);
  if (state == "done" && first) {
    // The state is saved by now, so a failure here is logged and the call still succeeds.
    if (auto login = settings::set_login_item(runtime::demo_flag(), true); !login) {
      base::log_line(fmt::format("setup: start at login not switched on: {}", login.error()));
    }
  }
  return {};
}

void mac_open_settings(std::string_view pane) { desktop::act_on_permission(pane); }

}  // namespace onboarding
