#include "platform/workspace.h"

#include "base/process.h"

namespace platform {

base::Result<void> open_with_desktop(const std::string& target) {
  // A leading dash would be read as an option.
  if (target.empty() || target.front() == '-') return base::fail("cannot open {}", target);
  return base::spawn_detached({"xdg-open", target});
}

}  // namespace platform
