// The key-conflict guard: the hot keys are off while another dictation app runs.

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "hotkeys/hotkeys.h"

namespace hotkeys {

namespace {

constexpr std::string_view other_app_name = "Wispr Flow";
// Matched against whole command lines, case-insensitively.
constexpr std::string_view other_app_pattern = "wispr.?flow";
constexpr auto guard_interval = std::chrono::seconds(2);

}  // namespace

std::optional<std::string> guard_log_line(const GuardCheck& check) {
  if (check.running && check.last != true) {
    return fmt::format("{} is running: Orvel keys are OFF until it quits", other_app_name);
  }
  if (!check.running && check.last != false) return "Orvel keys are ON";
  return std::nullopt;
}

bool other_dictation_app_running() {
  // This pgrep has no "-q": its output is captured and only the status counts.
  auto out = base::run_program({"pgrep", "-i", "-f", std::string(other_app_pattern)},
                               {.capture_stdout = true, .timeout = std::chrono::seconds(5)});
  return out && out->exit_code == 0;
}

void key_conflict_guard(std::stop_token stop, base::Clock& clock, bool force_keys, const RunningProbe& probe) {
  std::optional<bool> last;
  while (!stop.stop_requested()) {
    bool running = !force_keys && probe();
    if (auto line = guard_log_line({running, last})) base::log_line(*line);
    last = running;
    apply_keys_on(!running);
    if (!clock.sleep_for(guard_interval, stop)) return;
  }
}

}  // namespace hotkeys
