#pragma once
// Argument reads shared by the style and vocabulary commands.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace text {

// The text argument `key`; an error when it is missing or not a string.
[[nodiscard]] base::Result<std::string> arg_text(const base::Json& args, std::string_view key);
// The text argument `key`, nothing when it is absent or null; an error for another kind.
[[nodiscard]] base::Result<std::optional<std::string>> arg_optional_text(const base::Json& args,
                                                                         std::string_view key);

}  // namespace text
