#pragma once
// Running applications, the frontmost one, activation, and "open" of folders and links.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

struct RunningApp {
  std::int64_t pid = 0;
  std::optional<std::string> localized_name;  // none when the application has none
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::optional<RunningApp> frontmost_application() = 0;
  // Asks the application with that pid to come to the front, ignoring other
  // applications; false when no such application runs. Does not wait.
  virtual bool activate(std::int64_t pid) = 0;
  // The name the desktop shows for the application Orvel knows by `key` (its
  // lower-cased name); none where the desktop does not name it.
  virtual std::optional<std::string> desktop_name(std::string_view) { return std::nullopt; }
  // Opens a folder, a file or a link with the desktop's default handler.
  [[nodiscard]] virtual base::Result<void> open(const std::string& target) = 0;
};

// What the real desktops' open does: "xdg-open" with the target, not waited
// for; a target that begins with "-" is refused, and an address of another
// platform's settings panes opens nothing and logs one line.
[[nodiscard]] base::Result<void> open_with_desktop(const std::string& target);

std::shared_ptr<Workspace> workspace();
void set_workspace(std::shared_ptr<Workspace> workspace);

}  // namespace platform
