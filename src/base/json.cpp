#include "base/json.h"

#include <fmt/format.h>

namespace base {

namespace {

// nlohmann reports a byte offset; turn it into line and column.
void locate(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
  line = 1;
  column = 1;
  if (offset > text.size()) offset = text.size();
  for (std::size_t i = 0; i + 1 < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
}

}  // namespace

std::expected<Json, JsonParseError> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    JsonParseError err;
    locate(text, e.byte, err.line, err.column);
    err.message = fmt::format("invalid JSON at line {} column {}", err.line, err.column);
    return std::unexpected(std::move(err));
  } catch (const std::exception&) {
    JsonParseError err{1, 1, "invalid JSON at line 1 column 1"};
    return std::unexpected(std::move(err));
  }
}

std::optional<std::int64_t> json_int(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> json_uint(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> json_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

std::optional<std::string> json_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<bool> json_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

const Json* json_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string write_pretty_json(const Json& v) {
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const Json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace base
