#pragma once
// What the desktop itself does with keys: the chords it keeps for its own
// shortcuts, whether Orvel hears key releases at all, and the shortcut that
// runs a command where Orvel hears no keys of its own (GNOME's custom shortcuts).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// A desktop shortcut that runs a command; keys are hot-key names ("ctrl", "space").
struct CommandShortcut {
  std::string name;
  std::string command;
  std::vector<std::string> keys;
  bool operator==(const CommandShortcut&) const = default;
};

class DesktopKeys {
 public:
  virtual ~DesktopKeys() = default;
  // The desktop's own shortcut that holds exactly this chord, so neither a grab
  // nor a custom shortcut can have it; none when it is free or cannot be told.
  virtual std::optional<std::string> chord_owner(const std::vector<std::string>& keys) = 0;
  // The session gives Orvel no key release, so a hold chord cannot work.
  virtual bool key_release_missing() = 0;
  // Whether Orvel may offer its hands-free chord as a command shortcut here.
  virtual bool command_shortcut_offered() = 0;
  // Orvel's own command shortcut as the desktop holds it; none before it is written.
  virtual std::optional<CommandShortcut> command_shortcut() = 0;
  // Writes Orvel's own entry, or updates it; the person's other entries stay.
  [[nodiscard]] virtual base::Result<void> write_command_shortcut(const CommandShortcut& shortcut) = 0;
};

// The words as one command line for the desktop's shell, each quoted, so a
// program path with spaces or quotes stays one word.
std::string command_line(const std::vector<std::string>& words);

// A note from the desktop's notification service, for a command that has no
// terminal to speak to (a desktop shortcut's); false when none took it.
bool send_desktop_notification(const std::string& summary, const std::string& body);

// A Wayland session where no StatusNotifier host shows tray icons (GNOME
// without its AppIndicator extension): nothing shows Orvel's tray menu.
bool tray_host_missing();

// The selected backend's; tests may put another one in.
std::shared_ptr<DesktopKeys> desktop_keys();
void set_desktop_keys(std::shared_ptr<DesktopKeys> keys);

}  // namespace platform
