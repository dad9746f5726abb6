#include "base/json.h"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

namespace {

// nlohmann reports a byte offset; turn it into line and column.
void locate(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
  line = 1;
  column = 1;
  // An error at the end of input can lie one past the text; it is then placed on the last byte.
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

// The byte offset where the nesting first passes the limit, or npos. Brackets
// inside strings do not count; the scan is linear and keeps no stack.
std::size_t too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Nesting of exactly kMaxJsonDepth still passes.
      if (++depth > kMaxJsonDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closer at depth 0 is ignored so the unsigned count cannot wrap; the parser rejects such
      // text later.
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::uint64_t json_key_hash(std::string_view key) {
  static const auto secret = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    if (sodium_init() < 0) std::abort();  // no random source: nothing else here could work either
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), secret.data());
  std::uint64_t h = 0;
  std::memcpy(&h, out.data(), sizeof h);
  return h;
}

std::expected<Json, JsonParseError> parse_json(std::string_view text) {
  if (std::size_t at = too_deep_at(text); at != std::string_view::npos) {
    JsonParseError err;
    // locate() counts from 1, like the parser's e.byte, while at is an index.
    locate(text, at + 1, err.line, err.column);
    err.message = fmt::format("{} at line {} column {}", kTooDeep, err.line, err.column);
    return std::unexpected(std::move(err));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    JsonParseError err;
    locate(text, e.byte, err.line, err.column);
    err.message = fmt::format("invalid JSON at line {} column {}", err.line, err.column);
    return std::unexpected(std::move(err));
  } catch (const std::exception&) {
    // Other exceptions carry no position, such as nlohmann's out_of_range for 1e999.
    JsonParseError err{1, 1, "invalid JSON at line 1 column 1"};
    return std::unexpected(std::move(err));
  }
}

std::optional<std::int64_t> json_int(const Json& v) {
  // is_number_integer() is true for unsigned values too, hence the second test. The parser stores
  // 5 as unsigned, so it takes the branch below, where 9223372036854775808 exceeds INT64_MAX and
  // gives nothing.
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

// The pointer aims into obj and is valid only while obj keeps that member.
const Json* json_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool json_too_deep(const Json& v, std::size_t enclosing) {
  // Each entry pairs a node with the number of levels around it. With kMaxJsonDepth levels around
  // it a number still passes, but even an empty array is too deep.
  std::vector<std::pair<const Json*, std::size_t>> todo{{&v, enclosing}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > kMaxJsonDepth) return true;
    for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

std::string write_pretty_json(const Json& v) {
  if (json_too_deep(v)) return "null";
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one throws.
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const Json& v) {
  if (json_too_deep(v)) return "null";
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    // The notation decides: 1.0 and 1e3 parse as floats, 1 does not.
    case Json::value_t::number_float: return "a number with a fraction or exponent";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "a whole number";
    default: return "another value";
  }
}

}  // namespace base
