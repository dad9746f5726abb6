#pragma once
// Writing styles per application category, and the hub's style commands.

#include <array>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace config {
struct Config;
}

namespace styles {

struct StyleCategory {
  std::string_view id;
  std::string_view label;
  std::string_view description;
};

// The four style tabs in the order of the view and of the duplicate check.
inline constexpr std::array<StyleCategory, 4> kStyleCategories{{
    {"personal", "Personal messages", "This style is used in personal chats"},
    {"work", "Work messages", "This style is used in work chats"},
    {"email", "Email", "This style is used in email"},
    {"other", "Other", "This style is used everywhere else"},
}};

struct StyleCard {
  std::string_view id;     // what the page sends
  std::string_view value;  // what is stored and sent to the relay
};

inline constexpr std::array<StyleCard, 3> kStyleCards{{
    {"formal", "formal"},
    {"casual", "casual"},
    {"verycasual", "very casual"},
}};

// "email", "work", "personal" or "other" for an application name and window title.
std::string app_category(std::string_view app, std::string_view title, const config::Config& config);
// The stored style of that category; "formal" when it has none.
std::string style_for_app(std::string_view app, std::string_view title, const config::Config& config);
// {"picks", "chips"}.
base::Json styles_view(const config::Config& config);

// Command handlers: the arguments as the dispatcher read them, the view or an error text out.
base::Json style_get();
[[nodiscard]] base::Result<base::Json> style_add(std::string_view cat, std::string_view name);
[[nodiscard]] base::Result<base::Json> style_pick(std::string_view cat, std::string_view card);
[[nodiscard]] base::Result<base::Json> style_remove(std::string_view cat, std::string_view name);

}  // namespace styles
