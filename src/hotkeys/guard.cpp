// The key-conflict guard: the hot keys are off while another dictation app runs.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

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

namespace {

// The process table is read here rather than through "pgrep": one pass over /proc
// every 2 s costs a fraction of forking a program per name. Each process's
// command-line file is opened once and read again on later passes (a kept file
// follows an exec of the same process and fails once it is gone), so a pass costs
// one read per process. A process without a command line (a kernel thread) is not
// read again while it stays listed, and every 30th pass starts afresh.
class ProcessScan {
 public:
  ProcessScan() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      most_kept_ = std::min<std::size_t>(most_kept_, files.rlim_cur / 4);
    }
  }

  std::optional<std::string> find() {
    struct CloseDir {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
    if (!proc) return std::nullopt;
    if (++passes_ % kFreshPass == 0) forget();
    std::unordered_map<int, Seen> listed;
    listed.reserve(seen_.size() + 16);
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(proc.get())) {
      std::string_view name = entry->d_name;
      int pid = 0;
      auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (error != std::errc() || end != name.data() + name.size()) continue;
      Seen seen;
      if (auto it = seen_.find(pid); it != seen_.end()) {
        seen = it->second;
        seen_.erase(it);
      }
      if (!found && !seen.no_command_line) found = read(::dirfd(proc.get()), name, seen);
      if (seen.fd >= 0 || seen.no_command_line) listed.emplace(pid, seen);
    }
    close_all(seen_);  // what is left has ended
    seen_ = std::move(listed);
    return found;
  }

 private:
  static constexpr int kFreshPass = 30;
  struct Seen {
    int fd = -1;  // the kept command-line file
    bool no_command_line = false;
  };

  // The program a process runs, when it is one of the table's; updates what is kept.
  std::optional<std::string> read(int proc_fd, std::string_view pid, Seen& seen) {
    char buf[256];
    ssize_t n = seen.fd >= 0 ? ::pread(seen.fd, buf, sizeof buf, 0) : -1;
    if (n < 0) {
      if (seen.fd >= 0) ::close(seen.fd), --kept_;
      seen.fd = ::openat(proc_fd, fmt::format("{}/cmdline", pid).c_str(), O_RDONLY | O_CLOEXEC);
      if (seen.fd < 0) return std::nullopt;
      n = ::pread(seen.fd, buf, sizeof buf, 0);
      if (n >= 0 && kept_ < most_kept_) {
        ++kept_;
      } else {
        ::close(seen.fd);
        seen.fd = -1;
      }
    }
    if (n == 0) {
      if (seen.fd >= 0) ::close(seen.fd), --kept_;
      seen = {.fd = -1, .no_command_line = true};
    }
    if (n <= 0) return std::nullopt;
    std::string line(buf, static_cast<std::size_t>(n));
    std::ranges::replace(line, '\0', ' ');
    return dictation_app_in(line);
  }

  void close_all(std::unordered_map<int, Seen>& entries) {
    for (auto& [pid, seen] : entries) {
      if (seen.fd >= 0) ::close(seen.fd), --kept_;
    }
    entries.clear();
  }
  void forget() { close_all(seen_); }

  std::unordered_map<int, Seen> seen_;
  std::size_t kept_ = 0;
  std::size_t most_kept_ = 256;  // well below the process's file limit
  int passes_ = 0;
};

}  // namespace

std::optional<std::string> running_dictation_app() {
  // Never destroyed: a guard thread may still ask while the process exits.
  static std::mutex mutex;
  static auto* scan = new ProcessScan;
  std::lock_guard lock(mutex);
  return scan->find();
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
