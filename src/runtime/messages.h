#pragma once
// Messages of the controller and auto-learn channels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace runtime {

enum class HotkeyAction : std::uint8_t { Start = 0, Stop = 1, Cancel = 2, PasteLast = 3, CopyLast = 4, Polish = 5 };

constexpr std::string_view hotkey_action_name(HotkeyAction a) {
  switch (a) {
    case HotkeyAction::Start: return "Start";
    case HotkeyAction::Stop: return "Stop";
    case HotkeyAction::Cancel: return "Cancel";
    case HotkeyAction::PasteLast: return "PasteLast";
    case HotkeyAction::CopyLast: return "CopyLast";
    case HotkeyAction::Polish: return "Polish";
  }
  return "?";
}

// After a successful paste: what was pasted and the field around it at Start.
struct PasteReport {
  std::string pasted;
  std::optional<std::string> before;  // both present or both absent
  std::optional<std::string> after;
  std::int64_t pid = 0;
};

// The person typed while the auto-learn thread watched a field.
struct TypingNotice {};

using LearnEvent = std::variant<PasteReport, TypingNotice>;

}  // namespace runtime
