#pragma once
// Accessibility reads: the element tree of an application and its attributes.
// Attribute names are the macOS ones; a backend maps its own roles and
// properties to them (a password entry answers "AXSubrole" with
// "AXSecureTextField"). Ranges count UTF-16 code units.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

inline constexpr std::string_view kAxFocusedWindow = "AXFocusedWindow";
inline constexpr std::string_view kAxFocusedUIElement = "AXFocusedUIElement";
inline constexpr std::string_view kAxTitle = "AXTitle";
inline constexpr std::string_view kAxSubrole = "AXSubrole";
inline constexpr std::string_view kAxDescription = "AXDescription";
inline constexpr std::string_view kAxPlaceholderValue = "AXPlaceholderValue";
inline constexpr std::string_view kAxValue = "AXValue";
inline constexpr std::string_view kAxSelectedTextRange = "AXSelectedTextRange";
inline constexpr std::string_view kAxSecureTextField = "AXSecureTextField";

// An element handle; each backend derives its own node type.
class AxNode {
 public:
  virtual ~AxNode() = default;
};
using AxElement = std::shared_ptr<const AxNode>;

struct AxRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
};
// A value of a kind the callers never read as text, a range or an element.
struct AxOtherValue {};

using AxValue = std::variant<std::string, AxRange, AxElement, double, AxOtherValue>;

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The application's element; null when there is no such process.
  virtual AxElement application_element(std::int64_t pid) = 0;
  // Bounds every later read on the element and what it leads to.
  virtual void set_messaging_timeout(const AxElement& element, double seconds) = 0;
  // None on any error: no such attribute, no permission, no answer in time.
  virtual std::optional<AxValue> copy_attribute(const AxElement& element, std::string_view attribute) = 0;
};

std::shared_ptr<Accessibility> accessibility();
void set_accessibility(std::shared_ptr<Accessibility> accessibility);

}  // namespace platform
