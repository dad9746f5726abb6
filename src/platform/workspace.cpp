#include "platform/workspace.h"

#include "base/log.h"
#include "base/process.h"

namespace platform {

base::Result<void> open_with_desktop(const std::string& target) {
  // A leading dash would be read as an option.
  if (target.empty() || target.front() == '-') return base::fail("cannot open {}", target);
  // This desktop has no privacy panes to open for a permission.
  if (target.starts_with("x-apple.systempreferences:")) {
    base::log_line("setup: this desktop has no privacy settings pane to open");
    return {};
  }
  return base::spawn_detached({"xdg-open", target});
}

}  // namespace platform
