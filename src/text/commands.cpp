/*
 * Reads single text arguments out of a command's JSON and turns a missing or wrongly typed value
 * into an error that names the key.
 */
#include "text/commands.h"

namespace text {

base::Result<std::string> arg_text(const base::Json& args, std::string_view key) {
  const auto* value = base::json_member(args, key);
  if (!value || !value->is_string()) return base::fail("{}: expected a text", key);
  return value->get<std::string>();
}

base::Result<std::optional<std::string>> arg_optional_text(const base::Json& args, std::string_view key) {
  const auto* value = base::json_member(args, key);
  // An empty string is still a value, distinct from null.
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return base::fail("{}: expected a text or null", key);
  return std::optional<std::string>(value->get<std::string>());
}

}  // namespace text
