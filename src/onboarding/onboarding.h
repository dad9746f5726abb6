#pragma once
// The first-run setup's commands: the microphone test and its meter, the
// setup state, the desktop's permission settings, and whether the setup is due.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace onboarding {

// Decided from the setup state ("", "running", "done") and the sign-in mode.
bool onboarding_due(std::string_view state, std::string_view mode);
// The same with the current sign-in mode.
bool onboarding_due(std::string_view state);

// Starts a microphone test thread (unless in the hub demo) or stops the running one.
void ob_mic(bool on);
// MicLevel: {"level", "none", "blocked"}.
base::Json ob_level();
// "running" or "done"; anything else is refused and writes nothing.
[[nodiscard]] base::Result<void> ob_state(std::string_view state, bool first);
// The button of one of the desktop's needs (desktop::permission_actions).
void mac_open_settings(std::string_view pane);

// How a test thread is started; answers false when it could not be.
using MicThreadStarter = bool (*)(std::string mic, std::uint32_t generation);
// Tests put their own in place; null restores the real one.
void set_mic_thread_starter(MicThreadStarter starter);

}  // namespace onboarding
