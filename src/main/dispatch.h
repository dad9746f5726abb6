#pragma once
// The one command handler of the pages: the table of named commands, the typed
// reading of their arguments, and the routing to each command's handler.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "webshell/app.h"

namespace orvel {

enum class ArgKind { Text, Flag, Whole, Number, OptionalText, TextList, Any };
enum class Runs { Now, Task };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// One value read by its kind; OptionalText reads as std::nullopt when absent.
using ArgValue = std::variant<std::string, bool, std::int64_t, double, std::optional<std::string>,
                              std::vector<std::string>, base::Json>;

class Args {
 public:
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}
  const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  bool flag(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  std::int64_t whole(std::size_t i) const { return std::get<std::int64_t>(values_.at(i)); }
  double number(std::size_t i) const { return std::get<double>(values_.at(i)); }
  const std::optional<std::string>& optional_text(std::size_t i) const {
    return std::get<std::optional<std::string>>(values_.at(i));
  }
  const std::vector<std::string>& texts(std::size_t i) const {
    return std::get<std::vector<std::string>>(values_.at(i));
  }
  const base::Json& any(std::size_t i) const { return std::get<base::Json>(values_.at(i)); }

 private:
  std::vector<ArgValue> values_;
};

// A handler's answer: a JSON value, or the failure value (mostly a string).
using Answer = std::expected<base::Json, base::Json>;

struct CommandContext {
  webshell::App* app = nullptr;  // null in tests that need no windows
  std::string_view window;       // the calling window's label
  const base::Json& raw;         // the argument object as the page sent it
};

using CommandFn = Answer (*)(const CommandContext&, const Args&);

struct CommandRow {
  std::string_view name;
  std::vector<ArgSpec> args;  // in reading order
  Runs runs;
  CommandFn handler;  // null until the module that does the work is routed
};

// All known commands, in a fixed order.
std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view name);

// Reads the row's arguments from args in order; the error is the
// invalid-argument text naming the first bad key.
std::expected<Args, std::string> read_args(const CommandRow& row, const base::Json& args);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view what);
std::string not_available_text(std::string_view command);

// Takes one page call. False for an unknown name (nothing answered);
// true when the call has been answered or a task will answer it.
bool dispatch_command(webshell::App& app, webshell::Invoke call);

// The commands each window's pages may call.
webshell::AccessList window_access(std::string_view label);

// Helpers for handlers: a Result becomes an Answer with the error as a string.
Answer answer_of(base::Result<base::Json> r);
Answer answer_of(base::Result<void> r);

}  // namespace orvel
