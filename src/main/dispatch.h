#pragma once
// The one command handler of the pages: the table of named commands, the typed
// reading of their arguments, and the routing to each command's handler.
// A command is one row of the table (main/dispatch_table.cpp); main/dispatch_row.h
// builds a row from its argument readers and a handler with typed parameters.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "webshell/app.h"

namespace orvel {

// The order of the kinds is the order of ArgValue's alternatives.
enum class ArgKind { Text, Flag, Whole, Number, OptionalText, TextList, Any, OptionalAny };
// Now: answered before dispatch returns. Task: on the framework's async pool.
// Blocking: a task whose handler waits on slow work (an upload), run on the
// pool for blocking work so it holds none of the async workers.
enum class Runs { Now, Task, Blocking };

// The windows whose pages may call a command, as a set of bits.
enum class Windows : unsigned { None = 0, Hub = 1, Bar = 2, Polish = 4 };
constexpr Windows operator|(Windows a, Windows b) { return Windows(unsigned(a) | unsigned(b)); }
constexpr bool has_window(Windows set, Windows one) { return (unsigned(set) & unsigned(one)) != 0; }

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// One value read by its kind; OptionalText and OptionalAny read as std::nullopt
// when absent or null.
using ArgValue = std::variant<std::string, bool, std::int64_t, double, std::optional<std::string>,
                              std::vector<std::string>, base::Json, std::optional<base::Json>>;
template <ArgKind K>
using ArgValueOf = std::variant_alternative_t<static_cast<std::size_t>(K), ArgValue>;

// The values of one call, in the row's reading order.
class Args {
 public:
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}
  template <ArgKind K>
  const ArgValueOf<K>& get(std::size_t i) const {
    return std::get<static_cast<std::size_t>(K)>(values_.at(i));
  }
  const std::string& text(std::size_t i) const { return get<ArgKind::Text>(i); }
  bool flag(std::size_t i) const { return get<ArgKind::Flag>(i); }
  std::int64_t whole(std::size_t i) const { return get<ArgKind::Whole>(i); }
  double number(std::size_t i) const { return get<ArgKind::Number>(i); }
  const std::optional<std::string>& optional_text(std::size_t i) const { return get<ArgKind::OptionalText>(i); }
  const std::vector<std::string>& texts(std::size_t i) const { return get<ArgKind::TextList>(i); }
  const base::Json& any(std::size_t i) const { return get<ArgKind::Any>(i); }

 private:
  std::vector<ArgValue> values_;
};

// A handler's answer: a JSON value, or the failure value (a string, or an
// object such as a failed sign-in step's).
using Answer = std::expected<base::Json, base::Json>;

// What a handler that works on windows is given beside its arguments.
using CommandContext = webshell::CommandContext;

// Calls the row's typed handler with the values read; made by dispatch_row.h.
using CommandFn = Answer (*)(const CommandContext&, const Args&);

struct CommandRow {
  std::string_view name;
  std::vector<ArgSpec> args;  // in reading order
  Windows windows;
  Runs runs;
  CommandFn handler;  // null until the module that does the work is built
};

// All known commands, in a fixed order.
std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view name);

// Reads the row's arguments from args in order; the error is the
// invalid-argument text naming the first bad key.
std::expected<Args, std::string> read_args(const CommandRow& row, const base::Json& args);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view what);
std::string not_available_text(std::string_view command);

// Reads the row's arguments from the call and runs its handler on the calling
// thread; answers the call in every case ("not available" without a handler).
void run_row(const CommandRow& row, webshell::App& app, const webshell::Invoke& call);

// Takes one page call. False for an unknown name (nothing answered);
// true when the call has been answered or a task will answer it.
bool dispatch_command(webshell::App& app, webshell::Invoke call);

// The commands each window's pages may call, from the rows' window lists. The
// hub may call every name but those of the other windows alone, so an unknown
// name still reaches the framework's command-not-found answer.
webshell::AccessList window_access(std::string_view label);

}  // namespace orvel
