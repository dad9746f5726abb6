#pragma once
// JSON helpers: insertion-ordered objects, strict typed reads, the settings layout.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_map.h"
#include "base/result.h"

namespace base {

// Objects keep insertion order; lookups are by hash once an object grows.
using Json = nlohmann::basic_json<IndexedOrderedMap>;

struct JsonParseError {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in bytes
  std::string message;     // "expected value at line 3 column 7": never quotes the input
};

// Arrays and objects nested deeper than this are refused: every walk over a value
// (copy, compare, dump) recurses, and outside input must not choose the stack depth.
inline constexpr std::size_t kMaxJsonDepth = 128;
inline constexpr std::string_view kTooDeep = "JSON nested too deeply";

// Parses text; the error names only the position, never the text around it. Text
// nested deeper than kMaxJsonDepth fails with kTooDeep before any value is built.
std::expected<Json, JsonParseError> parse_json(std::string_view text);

// True when the value nests arrays and objects deeper than kMaxJsonDepth (no recursion).
// enclosing: levels the value will sit inside once placed in a larger value.
bool json_too_deep(const Json& v, std::size_t enclosing = 0);

// Strict reads: an integer read refuses 7.0, a float read takes 7 and 7.0.
std::optional<std::int64_t> json_int(const Json& v);
std::optional<std::uint64_t> json_uint(const Json& v);
std::optional<double> json_number(const Json& v);
std::optional<std::string> json_string(const Json& v);
std::optional<bool> json_bool(const Json& v);
// Member reads on an object; nullopt when absent or of another kind.
const Json* json_member(const Json& obj, std::string_view key);
// What kind of value it is, in words for an error: "a string", "a whole number"...
std::string_view json_kind(const Json& v);

// Two-space indented layout of "config.json": no line feed at the end, non-ASCII as UTF-8.
// A value nested deeper than kMaxJsonDepth comes out as "null" (the writers' walk
// recurses; savers refuse such a value first with json_too_deep).
std::string write_pretty_json(const Json& v);
// One-line form; bad UTF-8 is replaced instead of throwing; too deep gives "null".
std::string dump_compact(const Json& v);

}  // namespace base
