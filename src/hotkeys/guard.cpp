// The key-conflict guard: the hot keys are off while another dictation app runs.

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/log.h"
#include "base/unicode.h"
#include "hotkeys/hotkeys.h"

namespace hotkeys {

namespace {

// Open-source push-to-talk dictation programs for Linux that take global hot keys
// of their own, found by their program name: the first word of a command line,
// with or without a folder, in any case.
constexpr OtherDictationApp kOtherApps[] = {
    {"Handy", "handy"},
    {"Whispering", "whispering"},
    {"Voxtype", "voxtype"},
    {"hyprwhspr", "hyprwhspr"},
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

std::optional<std::string> dictation_app_in(std::string_view command_line) {
  std::string_view first = command_line.substr(0, command_line.find(' '));
  if (auto slash = first.rfind('/'); slash != std::string_view::npos) first.remove_prefix(slash + 1);
  for (const auto& app : kOtherApps) {
    if (base::to_lower(first) == app.program) return std::string(app.name);
  }
  return std::nullopt;
}

// The process table is read here rather than through "pgrep": one pass over /proc
// every 2 s costs a fraction of forking a program per name. Plain system calls keep
// it at one open, one read and one close per process.
std::optional<std::string> running_dictation_app() {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  while (const dirent* entry = ::readdir(proc.get())) {
    std::string_view pid = entry->d_name;
    if (!std::ranges::all_of(pid, [](unsigned char c) { return std::isdigit(c); })) continue;
    int fd = ::openat(::dirfd(proc.get()), fmt::format("{}/cmdline", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    std::string line(buf, static_cast<std::size_t>(n));
    std::ranges::replace(line, '\0', ' ');
    if (auto name = dictation_app_in(line)) return name;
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
