#pragma once
// The focused field through AT-SPI2, answered under the macOS attribute names;
// window titles come from the session (X11, or the Wayland compositor). Offsets are turned from characters into UTF-16
// units. A password entry answers "AXSubrole" with "AXSecureTextField" and
// never gives its text.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/accessibility.h"

namespace platform::linux_desktop {

class X11Desktop;

// True when an accessibility bus answers (the address in the environment or on
// the root window, or the session bus's launcher gives one).
bool accessibility_bus_reachable();
// The session bus's accessibility switch (org.a11y.Status IsEnabled), which
// tells every toolkit to share its windows' text: its value, none without the
// bus's launcher; and switching it on.
std::optional<bool> accessibility_bus_enabled();
bool enable_accessibility_bus();

// The application with a top-level window in the ACTIVE state: the focused
// application where the session itself names none (native Wayland windows).
struct ActiveFrame {
  std::int64_t pid = 0;
  std::string app_name;  // the application's accessible name
  std::string title;     // the window's name
};
std::optional<ActiveFrame> active_frame();
// The process of the AT-SPI application of that accessible name (case ignored).
std::optional<std::int64_t> application_pid_named(std::string_view name);

// Character offsets (code points) of a UTF-8 text as UTF-16 units; an offset
// past the end counts as the end.
std::int64_t utf16_offset(const std::string& text, std::int64_t characters);

// The title of the focused window of a process; none when unknown.
using WindowTitleSource = std::function<std::optional<std::string>(std::int64_t pid)>;

class AtspiAccessibility final : public Accessibility {
 public:
  explicit AtspiAccessibility(std::shared_ptr<X11Desktop> desktop);
  explicit AtspiAccessibility(WindowTitleSource titles);

  AxElement application_element(std::int64_t pid) override;
  void set_messaging_timeout(const AxElement& element, double seconds) override;
  std::optional<AxValue> copy_attribute(const AxElement& element, std::string_view attribute) override;

 private:
  WindowTitleSource titles_;
};

}  // namespace platform::linux_desktop
