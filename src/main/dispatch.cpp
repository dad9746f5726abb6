#include "main/dispatch.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace orvel {

namespace {

std::string_view wanted_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "a string";
    case ArgKind::Flag: return "true or false";
    case ArgKind::Whole: return "a whole number within 64 bits";
    case ArgKind::Number: return "a number";
    case ArgKind::OptionalText: return "a string or null";
    case ArgKind::TextList: return "an array of strings";
    case ArgKind::Any: return "a value";
    case ArgKind::OptionalAny: return "a value or null";
  }
  return "a value";
}

std::optional<ArgValue> read_value(ArgKind kind, const base::Json* v) {
  if (kind == ArgKind::OptionalText) {
    if (!v || v->is_null()) return ArgValue(std::optional<std::string>());
    if (!v->is_string()) return std::nullopt;
    return ArgValue(std::optional<std::string>(v->get<std::string>()));
  }
  if (kind == ArgKind::OptionalAny) {
    if (!v || v->is_null()) return ArgValue(std::optional<base::Json>());
    return ArgValue(std::optional<base::Json>(*v));
  }
  if (!v) return std::nullopt;
  switch (kind) {
    case ArgKind::Text:
      if (!v->is_string()) return std::nullopt;
      return ArgValue(v->get<std::string>());
    case ArgKind::Flag:
      if (!v->is_boolean()) return std::nullopt;
      return ArgValue(v->get<bool>());
    case ArgKind::Whole:
      if (v->is_number_integer() && !v->is_number_unsigned()) return ArgValue(v->get<std::int64_t>());
      if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return ArgValue(static_cast<std::int64_t>(v->get<std::uint64_t>()));
      }
      return std::nullopt;
    case ArgKind::Number:
      if (!v->is_number()) return std::nullopt;
      return ArgValue(v->get<double>());
    case ArgKind::TextList: {
      if (!v->is_array()) return std::nullopt;
      std::vector<std::string> out;
      out.reserve(v->size());
      for (const auto& e : *v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
      }
      return ArgValue(std::move(out));
    }
    case ArgKind::Any: return ArgValue(*v);
    case ArgKind::OptionalText:
    case ArgKind::OptionalAny: break;
  }
  return std::nullopt;
}

// Call this only after read_value refused the same kind and value: an array then implies a bad
// element, and an unsigned whole number implies one too large.
std::string what_was_wrong(ArgKind kind, const base::Json* v) {
  if (!v) return "missing";
  if (kind == ArgKind::TextList && v->is_array()) return "expected an array of strings, got an element that is not a string";
  if (kind == ArgKind::Whole && v->is_number_unsigned()) return "expected a whole number within 64 bits, got one out of range";
  return fmt::format("expected {}, got {}", wanted_name(kind), base::json_kind(*v));
}

}  // namespace

void run_row(const CommandRow& row, webshell::App& app, const webshell::Invoke& call) {
  auto args = read_args(row, call.args);
  if (!args) {
    call.respond.fail(args.error());
    return;
  }
  if (!row.handler) {
    call.respond.fail(not_available_text(row.name));
    return;
  }
  CommandContext ctx{&app, call.window};
  // A command that throws (a thread that cannot start) answers its error: on
  // the main thread it would end the process, elsewhere leave the call open.
  Answer answer = std::unexpected(base::Json("the command failed"));
  try {
    answer = row.handler(ctx, *args);
  } catch (const std::exception& e) {
    answer = std::unexpected(base::Json(e.what()));
  } catch (...) {
  }
  if (answer) {
    call.respond.ok(std::move(*answer));
    return;
  }
  call.respond.fail(std::move(answer.error()));
}

namespace {

// The window a label names; None for a label that is no page window.
Windows window_of(std::string_view label) {
  if (label == "main") return Windows::Hub;
  if (label == "bar") return Windows::Bar;
  if (label == "polish") return Windows::Polish;
  return Windows::None;
}

}  // namespace

const CommandRow* find_command(std::string_view name) {
  for (const auto& row : command_table()) {
    if (row.name.size() == name.size() && row.name == name) return &row;
  }
  return nullptr;
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view what) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, what);
}

std::string not_available_text(std::string_view command) {
  return fmt::format("command {} is not available", command);
}

std::expected<Args, std::string> read_args(const CommandRow& row, const base::Json& args) {
  std::vector<ArgValue> values;
  values.reserve(row.args.size());
  for (const auto& arg : row.args) {
    // When args is not an object, each key counts as missing; rows with no arguments or only
    // optional ones still succeed.
    const base::Json* v = args.is_object() ? base::json_member(args, arg.key) : nullptr;
    auto value = read_value(arg.kind, v);
    if (!value) return std::unexpected(invalid_arg_text(row.name, arg.key, what_was_wrong(arg.kind, v)));
    values.push_back(std::move(*value));
  }
  return Args(std::move(values));
}

bool dispatch_command(webshell::App& app, webshell::Invoke call) {
  const CommandRow* row = find_command(call.command);
  if (!row) return false;
  if (row->runs == Runs::Now) {
    run_row(*row, app, call);
    return true;
  }
  if (row->runs == Runs::Blocking) {
    app.spawn_blocking([row, &app, call = std::move(call)] { run_row(*row, app, call); });
    return true;
  }
  app.spawn_task([row, &app, call = std::move(call)] { run_row(*row, app, call); });
  return true;
}

webshell::AccessList window_access(std::string_view label) {
  const Windows window = window_of(label);
  if (window == Windows::None) return {};
  webshell::AccessList access;
  // The hub starts from everything and is narrowed by denials, such as bar_rect; the bar gets only
  // its own rows, such as bar_mics.
  if (window == Windows::Hub) access.allow.emplace_back("*");
  for (const auto& row : command_table()) {
    const bool mine = has_window(row.windows, window);
    if (window == Windows::Hub && !mine) access.deny.emplace_back(row.name);
    if (window != Windows::Hub && mine) access.allow.emplace_back(row.name);
  }
  return access;
}

}  // namespace orvel
