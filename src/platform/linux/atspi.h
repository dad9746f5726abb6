#pragma once
// The focused field through AT-SPI2, answered under the macOS attribute names;
// window titles come from X11. Offsets are turned from characters into UTF-16
// units. A password entry answers "AXSubrole" with "AXSecureTextField" and
// never gives its text.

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

// Character offsets (code points) of a UTF-8 text as UTF-16 units; an offset
// past the end counts as the end.
std::int64_t utf16_offset(const std::string& text, std::int64_t characters);

class AtspiAccessibility final : public Accessibility {
 public:
  explicit AtspiAccessibility(std::shared_ptr<X11Desktop> desktop);

  AxElement application_element(std::int64_t pid) override;
  void set_messaging_timeout(const AxElement& element, double seconds) override;
  std::optional<AxValue> copy_attribute(const AxElement& element, std::string_view attribute) override;

 private:
  std::shared_ptr<X11Desktop> desktop_;
};

}  // namespace platform::linux_desktop
