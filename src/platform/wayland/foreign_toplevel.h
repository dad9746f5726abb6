#pragma once
// The focused app on wlroots compositors other than sway: the foreign-toplevel
// list (app id, title, activated). Its name is the lower-cased app id; its pid
// comes from the AT-SPI application of that name, else there is none.

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/linux/desktop_entries.h"
#include "platform/workspace.h"

namespace platform::wayland {

struct Toplevel {
  std::string app_id;
  std::string title;
  bool activated = false;
};

class ForeignToplevelWorkspace final : public Workspace {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<ForeignToplevelWorkspace>> start();
  ~ForeignToplevelWorkspace() override;

  // The activated toplevel as last reported; none when no window is active.
  std::optional<Toplevel> active();
  std::optional<RunningApp> frontmost_application() override;
  std::optional<std::string> desktop_name(std::string_view key) override {
    return linux_desktop::desktop_entry_name(key);
  }
  bool activate(std::int64_t pid) override;
  [[nodiscard]] base::Result<void> open(const std::string& target) override;

  struct State;

 private:
  explicit ForeignToplevelWorkspace(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::wayland
