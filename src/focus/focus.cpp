#include "focus/focus.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "platform/terminals.h"
#include "platform/words.h"
#include "platform/workspace.h"

namespace focus {
namespace {

constexpr double kMessagingTimeoutSeconds = 0.4;

struct DisplayName {
  std::string_view key;
  std::string_view shown;
};

constexpr DisplayName kDisplayNames[] = {
    {"olk", "Outlook"},
    {"cmd", "Command Prompt"},
    {"code", "VS Code"},
    {"pwsh", "PowerShell"},
    {"powershell", "PowerShell"},
    {"chrome", "Google Chrome"},
    {"msedge", "Microsoft Edge"},
    {"winword", "Word"},
    {"microsoft word", "Word"},
    {"powerpnt", "PowerPoint"},
    {"microsoft powerpoint", "PowerPoint"},
    {"microsoft excel", "Excel"},
    {"microsoft outlook", "Outlook"},
    {"ms-teams", "Teams"},
    {"microsoft teams", "Teams"},
    {"onenote", "OneNote"},
    {"lockapp", "Lock screen"},
    {"whatsapp", "WhatsApp"},
    {"whatsapp.root", "WhatsApp"},
    {"explorer", "File Explorer"},
    {"windowsterminal", "Terminal"},
    {"zoom", "Zoom"},
    {"mail", "Mail"},
    {"brave", "Brave"},
    {"opera", "Opera"},
    {"teams", "Teams"},
    {"slack", "Slack"},
    {"excel", "Excel"},
    {"figma", "Figma"},
    {"cursor", "Cursor"},
    {"claude", "Claude"},
    {"notion", "Notion"},
    {"firefox", "Firefox"},
    {"outlook", "Outlook"},
    {"discord", "Discord"},
    {"notepad", "Notepad"},
    {"spotify", "Spotify"},
    {"telegram", "Telegram"},
    {"obsidian", "Obsidian"},
    {"messages", "Messages"},
    {"thunderbird", "Thunderbird"},
};

template <typename List>
bool contains_exactly(const List& list, std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

template <typename List>
bool contains_any_word(std::string_view text, const List& words) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// The labels of steps "AXTitle", "AXDescription", "AXPlaceholderValue", joined with one space.
std::string field_labels(const platform::AxElement& field) {
  std::string labels;
  for (auto attribute : {platform::kAxTitle, platform::kAxDescription, platform::kAxPlaceholderValue}) {
    auto label = ax_string_attribute(field, attribute);
    if (!label) continue;
    if (!labels.empty()) labels += ' ';
    labels += *label;
  }
  return labels;
}

bool may_hold_secret(const platform::AxElement& field) {
  bool secure = ax_string_attribute(field, platform::kAxSubrole) == platform::kAxSecureTextField;
  return secure || contains_any_word(base::to_lower(field_labels(field)), sensitive_field_words);
}

platform::AxRange selected_range(const platform::AxElement& field, std::int64_t n) {
  auto value = ax_copy_attribute(field, platform::kAxSelectedTextRange);
  const auto* range = value ? std::get_if<platform::AxRange>(&*value) : nullptr;
  if (!range) return {n, 0};
  return {std::max<std::int64_t>(range->location, 0), std::max<std::int64_t>(range->length, 0)};
}

}  // namespace

platform::AxElement ax_app_element(std::int64_t pid) {
  auto ax = platform::accessibility();
  if (!ax) return nullptr;
  auto element = ax->application_element(pid);
  if (element) ax->set_messaging_timeout(element, kMessagingTimeoutSeconds);
  return element;
}

std::optional<platform::AxValue> ax_copy_attribute(const platform::AxElement& element, std::string_view attribute) {
  auto ax = platform::accessibility();
  if (!ax || !element) return std::nullopt;
  return ax->copy_attribute(element, attribute);
}

std::optional<std::string> cf_string_text(const platform::AxValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (!text) return std::nullopt;
  return base::sanitize_utf8(*text);
}

std::optional<std::string> ax_string_attribute(const platform::AxElement& element, std::string_view attribute) {
  auto value = ax_copy_attribute(element, attribute);
  if (!value) return std::nullopt;
  return cf_string_text(*value);
}

std::string utf16_slice_text(std::u16string_view units, std::int64_t start, std::int64_t end) {
  auto n = static_cast<std::int64_t>(units.size());
  start = std::clamp<std::int64_t>(start, 0, n);
  end = std::clamp<std::int64_t>(end, 0, n);
  if (start >= end) return {};
  return base::utf16_slice(units, static_cast<std::size_t>(start), static_cast<std::size_t>(end));
}

std::optional<FieldContext> read_focused_field(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto focused_value = ax_copy_attribute(ax_app_element(pid), platform::kAxFocusedUIElement);
  const auto* focused = focused_value ? std::get_if<platform::AxElement>(&*focused_value) : nullptr;
  if (!focused || !*focused) return std::nullopt;
  if (may_hold_secret(*focused)) {
    base::log_line("context: password, code or card field, skipped");
    return std::nullopt;
  }
  auto text = ax_string_attribute(*focused, platform::kAxValue);
  if (!text) return std::nullopt;
  std::u16string units = base::utf8_to_utf16(*text);
  auto n = static_cast<std::int64_t>(units.size());
  auto range = selected_range(*focused, n);
  std::int64_t start = range.location;
  std::int64_t end = saturating_add(start, range.length);
  FieldContext field;
  field.before = utf16_slice_text(units, std::max<std::int64_t>(start - std::int64_t{kBeforeUnits}, 0), start);
  field.selected = utf16_slice_text(units, start, std::min(saturating_add(start, kSelectedUnits), end));
  field.after = utf16_slice_text(units, end, saturating_add(end, kAfterUnits));
  return field;
}

void focused_field_thread(base::Sender<std::optional<FieldContext>> tx, std::int64_t pid) {
  try {
    tx.send(read_focused_field(pid));
  } catch (const std::exception& e) {
    base::log_line(fmt::format("context: field read failed: {}", e.what()));
    tx.send(std::nullopt);
  }
}

bool is_private_context(std::string_view name, std::string_view title) {
  if (platform::is_terminal_app(name)) return true;
  if (contains_exactly(private_apps, name)) return true;
  return contains_any_word(base::to_lower(title), private_title_words);
}

std::string app_display_name(std::string_view name) {
  std::string trimmed = base::trim(name);
  std::string_view rest = trimmed;
  while (rest.ends_with(".exe")) rest.remove_suffix(4);
  std::string lowered = base::to_lower(rest);
  if (lowered.empty()) return {};
  for (const auto& entry : kDisplayNames) {
    if (entry.key == lowered) return std::string(entry.shown);
  }
  // The desktop's own name for it (its desktop entry), then this platform's table.
  if (auto workspace = platform::workspace()) {
    if (auto shown = workspace->desktop_name(lowered); shown && !shown->empty()) return *shown;
  }
  if (auto shown = platform::words::known_app_name(lowered)) return std::string(*shown);
  return base::capitalise_first(lowered);
}

}  // namespace focus
