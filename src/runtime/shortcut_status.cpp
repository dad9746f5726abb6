/*
 * Holds one process-wide map from shortcut id to status; each function locks its mutex for the
 * whole call, and lookups hand back copies, so no reference into the map outlives the lock.
 */
#include "runtime/shortcut_status.h"

#include <functional>
#include <map>
#include <mutex>

namespace runtime {

namespace {

struct Statuses {
  std::mutex mutex;
  // The transparent comparator lets find() take a string_view without building a std::string.
  std::map<std::string, ShortcutStatus, std::less<>> by_id;
};

Statuses& statuses() {
  static Statuses s;
  return s;
}

}  // namespace

void set_shortcut_status(std::string_view id, std::optional<ShortcutStatus> status) {
  auto& s = statuses();
  std::lock_guard lock(s.mutex);
  if (status) {
    s.by_id.insert_or_assign(std::string(id), std::move(*status));
  } else if (auto it = s.by_id.find(id); it != s.by_id.end()) {
    s.by_id.erase(it);
  }
}

std::optional<ShortcutStatus> shortcut_status(std::string_view id) {
  auto& s = statuses();
  std::lock_guard lock(s.mutex);
  auto it = s.by_id.find(id);
  if (it == s.by_id.end()) return std::nullopt;
  return it->second;
}

void clear_shortcut_statuses(std::string_view word) {
  auto& s = statuses();
  std::lock_guard lock(s.mutex);
  // Entries with a different word stay.
  std::erase_if(s.by_id, [&](const auto& entry) { return entry.second.word == word; });
}

}  // namespace runtime
