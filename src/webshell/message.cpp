#include "webshell/message.h"

#include <fmt/format.h>

namespace webshell {

base::Result<BridgeMessage> read_bridge_message(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return base::fail("bridge message: {}", parsed.error().message);
  if (!parsed->is_object()) return base::fail("bridge message: not a JSON object");
  const base::Json& msg = *parsed;
  BridgeMessage out;
  auto field = [&](std::string_view key) -> const base::Json& {
    static const base::Json none;
    const base::Json* member = base::json_member(msg, key);
    return member ? *member : none;
  };
  auto token = base::json_string(field("token"));
  auto id = base::json_int(field("id"));
  auto kind = base::json_string(field("kind"));
  if (!token || !id || !kind) return base::fail("bridge message: no token, id or kind");
  out.token = std::move(*token);
  out.id = *id;
  out.kind = std::move(*kind);
  if (out.kind != "invoke") return out;

  auto command = base::json_string(field("cmd"));
  if (!command) {
    out.fault = "bridge message: \"cmd\" must be a text";
    return out;
  }
  out.command = std::move(*command);
  const base::Json& args = field("args");
  if (args.is_object()) {
    out.args = args;
  } else if (!args.is_null()) {
    out.fault = "bridge message: \"args\" must be an object";
  }
  return out;
}

std::string answer_script(std::string_view token, std::int64_t id, bool ok, base::Json value) {
  base::Json answer = base::Json::object();
  // The answer sits one level inside the object around it.
  if (base::json_too_deep(value, 1)) {
    answer["ok"] = false;
    answer["error"] = fmt::format("the answer could not be written: {}", base::kTooDeep);
  } else {
    answer["ok"] = ok;
    answer[ok ? "value" : "error"] = std::move(value);
  }
  return fmt::format("window.__webshellAnswer&&window.__webshellAnswer('{}',{},{})", token, id,
                     base::dump_compact(answer));
}

}  // namespace webshell
