#pragma once
// Where the person is working: the focused text field around the selection,
// the privacy checks, the terminal list and the display names of applications.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "platform/accessibility.h"

namespace focus {

// The focused field cut at the selection, in UTF-16 code units.
struct FieldContext {
  std::string before;    // at most 300 units, the nearest to the selection
  std::string selected;  // at most 300 units from the selection's start
  std::string after;     // at most 100 units from the selection's end
  bool password = false; // keeps the text out of relay requests; false as read
};

inline constexpr std::size_t kBeforeUnits = 300;
inline constexpr std::size_t kSelectedUnits = 300;
inline constexpr std::size_t kAfterUnits = 100;

inline constexpr std::string_view private_apps[] = {
    "keepass", "keepassxc", "bitwarden", "1password", "lastpass", "dashlane", "enpass", "nordpass", "roboform",
    "keeper", "protonpass", "mstsc", "msrdc", "vmconnect", "anydesk", "teamviewer", "rustdesk"};

inline constexpr std::string_view private_title_words[] = {"inprivate", "incognito",
                                                                        "private browsing", "private window"};

inline constexpr std::string_view sensitive_field_words[] = {
    "password", "passcode",      "passphrase",    "otp", "one-time", "one time",    "verification code",
    "security code", "2fa", "cvv", "cvc", "card number", "credit card", "secret"};

// The focused text field of the application with that pid; none when there is
// no readable text field or the field may hold a secret.
std::optional<FieldContext> read_focused_field(std::int64_t pid);

// Reads the field of the application that passed the privacy check at Start
// and sends the one result; a send to a receiver that stopped waiting is dropped.
void focused_field_thread(base::Sender<std::optional<FieldContext>> tx, std::int64_t pid);

// Terminals, password managers, remote desktops and private browser windows.
bool is_private_context(std::string_view name, std::string_view title);

// "WINWORD.exe" -> "Word", "slack" -> "Slack".
std::string app_display_name(std::string_view name);

// Accessibility reads.
platform::AxElement ax_app_element(std::int64_t pid);  // with a 0.4 s messaging time-out
std::optional<platform::AxValue> ax_copy_attribute(const platform::AxElement& element, std::string_view attribute);
std::optional<std::string> cf_string_text(const platform::AxValue& value);  // only a text value gives text
std::optional<std::string> ax_string_attribute(const platform::AxElement& element, std::string_view attribute);

// Units [start, end) with both bounds clamped; a cut pair half becomes U+FFFD.
std::string utf16_slice_text(std::u16string_view units, std::int64_t start, std::int64_t end);

}  // namespace focus
