// The key-conflict guard: the hot keys are off while another dictation app runs.

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "hotkeys/hotkeys.h"

namespace hotkeys {

namespace {

// Open-source push-to-talk dictation programs for Linux that take global hot keys
// of their own. Each pattern is matched by "pgrep -i -f" against whole command
// lines: the program's own name as the first word, with or without a folder.
constexpr OtherDictationApp kOtherApps[] = {
    {"Handy", "^([^ ]*/)?handy( |$)"},
    {"Whispering", "^([^ ]*/)?whispering( |$)"},
    {"OpenWhispr", "^([^ ]*/)?open-?whispr( |$)"},
    {"Voxtype", "^([^ ]*/)?voxtype( |$)"},
    {"hyprwhspr", "^([^ ]*/)?hyprwhspr( |$)"},
};
constexpr auto guard_interval = std::chrono::seconds(2);

}  // namespace

std::span<const OtherDictationApp> other_dictation_apps() { return kOtherApps; }

std::optional<std::string> guard_log_line(const GuardCheck& check) {
  if (check.running && check.last != true) {
    return fmt::format("{} is running: Orvel keys are OFF until it quits", *check.running);
  }
  if (!check.running && check.last != false) return "Orvel keys are ON";
  return std::nullopt;
}

std::optional<std::string> running_dictation_app() {
  for (const auto& app : kOtherApps) {
    // This pgrep has no "-q": its output is captured and only the status counts.
    auto out = base::run_program({"pgrep", "-i", "-f", std::string(app.pattern)},
                                 {.capture_stdout = true, .timeout = std::chrono::seconds(5)});
    if (out && out->exit_code == 0) return std::string(app.name);
  }
  return std::nullopt;
}

void key_conflict_guard(std::stop_token stop, base::Clock& clock, bool force_keys, const RunningProbe& probe) {
  std::optional<bool> last;
  while (!stop.stop_requested()) {
    std::optional<std::string> running = force_keys ? std::nullopt : probe();
    if (auto line = guard_log_line({running, last})) base::log_line(*line);
    last = running.has_value();
    apply_keys_on(!running);
    if (!clock.sleep_for(guard_interval, stop)) return;
  }
}

}  // namespace hotkeys
