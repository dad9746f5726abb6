#include "main/dispatch.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "main/dispatch_routes.h"

namespace orvel {

namespace {

constexpr ArgKind kText = ArgKind::Text;
constexpr ArgKind kFlag = ArgKind::Flag;
constexpr ArgKind kWhole = ArgKind::Whole;
constexpr ArgKind kNumber = ArgKind::Number;
constexpr ArgKind kOptText = ArgKind::OptionalText;
constexpr ArgKind kTexts = ArgKind::TextList;
constexpr ArgKind kAny = ArgKind::Any;
constexpr Runs kNow = Runs::Now;
constexpr Runs kTask = Runs::Task;

const std::vector<CommandRow>& rows() {
  using namespace routes;
  static const std::vector<CommandRow> table = {
      {"hub_info", {}, kNow, hub_info},
      {"hub_history", {{"query", kText}, {"offset", kWhole}}, kNow, hub_history},
      {"hub_stats", {}, kNow, hub_stats},
      {"hub_pulse", {}, kNow, hub_pulse},
      {"hub_copy", {{"text", kText}}, kNow, hub_copy},
      {"hub_paste", {{"text", kText}}, kNow, hub_paste},
      {"hub_retry", {{"id", kWhole}}, kTask, hub_retry},
      {"hub_toast", {}, kNow, hub_toast},
      {"hub_dismiss", {{"id", kText}}, kNow, hub_dismiss},
      {"hub_win", {{"action", kText}}, kNow, hub_win},
      {"open_data_folder", {}, kNow, open_data_folder},
      {"ob_mic", {{"on", kFlag}}, kNow, ob_mic},
      {"ob_level", {}, kNow, ob_level},
      {"ob_state", {{"state", kText}, {"first", kFlag}}, kNow, ob_state},
      {"mac_open_settings", {{"pane", kText}}, kNow, mac_open_settings},
      {"settings_get", {}, kNow, settings_get},
      {"settings_set", {{"key", kText}, {"value", kAny}}, kNow, settings_set},
      {"autostart_set", {{"on", kFlag}}, kNow, autostart_set},
      {"history_clear", {}, kNow, history_clear},
      {"cloud_status", {}, kTask, cloud_status},
      {"cloud_set_key", {{"key", kText}}, kTask, cloud_set_key},
      {"shortcut_capture", {{"on", kFlag}}, kNow, shortcut_capture},
      {"shortcut_poll", {}, kNow, shortcut_poll},
      {"shortcut_save", {{"id", kText}, {"chord", kText}}, kNow, shortcut_save},
      {"shortcut_test_feed", {{"name", kText}, {"down", kFlag}}, kNow, shortcut_test_feed},
      {"bar_rect", {{"x", kNumber}, {"y", kNumber}, {"w", kNumber}, {"h", kNumber}}, kNow, bar_rect},
      {"bar_mics", {}, kNow, bar_mics},
      {"bar_action", {{"action", kText}, {"arg", kOptText}}, kNow, bar_action},
      {"lex_get", {}, kNow, lex_get},
      {"dict_save", {{"oldKind", kOptText}, {"oldFrom", kOptText}, {"from", kText}, {"to", kText}}, kNow, dict_save},
      {"dict_delete", {{"kind", kText}, {"from", kText}}, kNow, dict_delete},
      {"dict_import", {{"text", kText}}, kNow, dict_import},
      {"snip_save", {{"old", kOptText}, {"cue", kText}, {"text", kText}}, kNow, snip_save},
      {"snip_delete", {{"cue", kText}}, kNow, snip_delete},
      {"snip_import", {{"text", kText}}, kNow, snip_import},
      {"style_get", {}, kNow, style_get},
      {"style_add", {{"cat", kText}, {"name", kText}}, kNow, style_add},
      {"style_pick", {{"cat", kText}, {"card", kText}}, kNow, style_pick},
      {"style_remove", {{"cat", kText}, {"name", kText}}, kNow, style_remove},
      {"learn_undo", {{"words", kTexts}}, kNow, learn_undo},
      {"polish_take", {}, kNow, polish_take},
      {"polish_run", {{"instruction", kText}}, kTask, polish_run},
      {"polish_replace", {{"text", kText}}, kNow, polish_replace},
      {"polish_close", {}, kNow, polish_close},
      {"polish_size", {{"h", kNumber}}, kNow, polish_size},
      {"account_state", {}, kNow, account_state},
      {"account_open", {{"what", kText}}, kNow, account_open},
      {"account_refresh", {}, kTask, account_refresh},
      {"account_signout", {}, kTask, account_signout},
      {"account_export", {}, kTask, account_export},
      {"account_send_code", {{"email", kText}, {"resend", kFlag}}, kTask, account_send_code},
      {"account_verify", {{"email", kText}, {"code", kText}}, kTask, account_verify},
      {"account_delete", {{"email", kText}}, kTask, account_delete},
      {"account_remove_device", {{"id", kText}}, kTask, account_remove_device},
      {"update_state", {}, kNow, update_state},
      {"update_check", {}, kNow, update_check},
      {"update_install", {}, kNow, update_install},
      {"update_toast", {}, kNow, update_toast},
  };
  return table;
}

std::string_view json_kind_name(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null: return "null";
    case base::Json::value_t::boolean: return "a boolean";
    case base::Json::value_t::string: return "a string";
    case base::Json::value_t::array: return "an array";
    case base::Json::value_t::object: return "an object";
    case base::Json::value_t::number_float: return "a number with a fraction or exponent";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned: return "a whole number";
    default: return "another value";
  }
}

std::string_view wanted_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "a string";
    case ArgKind::Flag: return "true or false";
    case ArgKind::Whole: return "a whole number within 64 bits";
    case ArgKind::Number: return "a number";
    case ArgKind::OptionalText: return "a string or null";
    case ArgKind::TextList: return "an array of strings";
    case ArgKind::Any: return "a value";
  }
  return "a value";
}

std::optional<ArgValue> read_value(ArgKind kind, const base::Json* v) {
  if (kind == ArgKind::OptionalText) {
    if (!v || v->is_null()) return ArgValue(std::optional<std::string>());
    if (!v->is_string()) return std::nullopt;
    return ArgValue(std::optional<std::string>(v->get<std::string>()));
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
    case ArgKind::OptionalText: break;
  }
  return std::nullopt;
}

std::string what_was_wrong(ArgKind kind, const base::Json* v) {
  if (!v) return "missing";
  if (kind == ArgKind::TextList && v->is_array()) return "expected an array of strings, got an element that is not a string";
  if (kind == ArgKind::Whole && v->is_number_unsigned()) return "expected a whole number within 64 bits, got one out of range";
  return fmt::format("expected {}, got {}", wanted_name(kind), json_kind_name(*v));
}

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
  CommandContext ctx{&app, call.window, call.args};
  Answer answer = row.handler(ctx, *args);
  if (answer) {
    call.respond.ok(std::move(*answer));
    return;
  }
  call.respond.fail(std::move(answer.error()));
}

}  // namespace

std::span<const CommandRow> command_table() { return rows(); }

const CommandRow* find_command(std::string_view name) {
  for (const auto& row : rows()) {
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
  app.spawn_task([row, &app, call = std::move(call)] { run_row(*row, app, call); });
  return true;
}

webshell::AccessList window_access(std::string_view label) {
  if (label == "bar") return {{"bar_*", "settings_get"}, {}};
  if (label == "polish") return {{"polish_*", "settings_get"}, {}};
  if (label == "main") return {{"*"}, {"bar_action", "bar_rect", "polish_*"}};
  return {};
}

Answer answer_of(base::Result<base::Json> r) {
  if (r) return std::move(*r);
  return std::unexpected(base::Json(std::move(r.error())));
}

Answer answer_of(base::Result<void> r) {
  if (r) return base::Json(nullptr);
  return std::unexpected(base::Json(std::move(r.error())));
}

}  // namespace orvel
