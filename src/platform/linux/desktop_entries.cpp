/*
 * Builds a map from lower-case keys to the names of installed applications through GIO, and
 * answers lookups from it. A lookup takes the lock, rebuilds the map when it is missing or older
 * than 30 seconds, then searches it. The rebuild offers each entry's file name, window class and
 * program as keys, in that order.
 */
#include "platform/linux/desktop_entries.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/unicode.h"

namespace platform::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFresh = std::chrono::seconds(30);

struct Entries {
  std::map<std::string, std::string> names;
  // Empty until the first read, which is what forces that read.
  std::optional<Clock::time_point> read_at;
};

// Turns "/usr/bin/Foo --new" into "foo": shell parsing, then the last path component in lower
// case. Empty for a null or unparsable line, or when nothing but assignments follows env.
std::string program_of(const char* exec) {
  if (!exec) return {};
  gint argc = 0;
  gchar** argv = nullptr;
  std::string program;
  if (g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc > 0) {
    gint i = 0;
    // "env VAR=value program ...": the program after the assignments.
    if (std::string_view(argv[0]).ends_with("env")) {
      for (i = 1; i < argc && std::string_view(argv[i]).find('=') != std::string_view::npos; ++i) {
      }
    }
    if (i < argc) program = std::filesystem::path(argv[i]).filename().string();
  }
  // Accepts the null that a failed parse leaves in argv.
  g_strfreev(argv);
  return base::to_lower(program);
}

bool is_launcher(std::string_view program) {
  static constexpr std::string_view kLaunchers[] = {"sh",   "bash", "dash", "zsh",  "env", "flatpak", "snap",
                                                    "java", "perl", "ruby", "node", "gjs", "wine",    "xdg-open"};
  if (program.starts_with("python")) return true;
  for (auto l : kLaunchers) {
    if (program == l) return true;
  }
  return false;
}

std::map<std::string, std::string> read_entries() {
  std::map<std::string, std::string> names;
  GList* all = g_app_info_get_all();
  for (GList* it = all; it; it = it->next) {
    auto* info = G_APP_INFO(it->data);
    const char* name = g_app_info_get_name(info);
    if (!name || !*name) continue;
    auto add = [&](std::string key) {
      if (!key.empty()) names.emplace(std::move(key), name);  // the first entry of a key holds it
    };
    if (const char* id = g_app_info_get_id(info)) {
      std::string file = id;
      // ".desktop" has eight characters: "Firefox.desktop" is 15 long and keeps its first 7.
      if (file.ends_with(".desktop")) file.resize(file.size() - 8);
      add(base::to_lower(file));
    }
    if (G_IS_DESKTOP_APP_INFO(info)) {
      if (const char* wm_class = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(info))) {
        add(base::to_lower(wm_class));
      }
    }
    // A launcher or interpreter runs many programs: it names none of them.
    auto program = program_of(g_app_info_get_commandline(info));
    if (!is_launcher(program)) add(std::move(program));
  }
  g_list_free_full(all, g_object_unref);
  return names;
}

}  // namespace

std::optional<std::string> desktop_entry_name(std::string_view key) {
  static std::mutex mutex;
  static Entries entries;
  // Held through the rebuild too, so that concurrent callers wait for one read instead of each
  // starting their own.
  std::lock_guard lock(mutex);
  const auto now = Clock::now();
  if (!entries.read_at || now - *entries.read_at > kFresh) {
    entries.names = read_entries();
    entries.read_at = now;
  }
  auto it = entries.names.find(std::string(key));
  if (it == entries.names.end()) return std::nullopt;
  // Answers a copy, since a later rebuild replaces the map.
  return it->second;
}

}  // namespace platform::linux_desktop
