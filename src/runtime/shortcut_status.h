#pragma once
// What each shortcut's Settings row says beside its chord when the shortcut does
// not work as set: a status word the page can tell apart ("taken": another
// program holds its keys) and the line it shows. Written by whoever binds the
// keys, read by the settings snapshot.

#include <optional>
#include <string>
#include <string_view>

namespace runtime {

struct ShortcutStatus {
  std::string word;  // "taken", ...
  std::string text;  // "Taken by another program"
  bool operator==(const ShortcutStatus&) const = default;
};

// Sets the status of the shortcut (its setting's name, "polish"); none clears it.
void set_shortcut_status(std::string_view id, std::optional<ShortcutStatus> status);
std::optional<ShortcutStatus> shortcut_status(std::string_view id);
// Clears the status of every shortcut that has this word.
void clear_shortcut_statuses(std::string_view word);

}  // namespace runtime
