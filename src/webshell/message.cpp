/*
 * Parses a page's JSON into BridgeMessage values and writes answers back as JSON or as a script
 * call. read_one holds the field rules for both readers, and answer_of builds the answer object
 * for both writers, so the two routes in each direction agree. Failure has two levels: an error
 * result when token, id or kind cannot be read, and a set fault when they can but the body is
 * malformed.
 */
#include "webshell/message.h"

#include <fmt/format.h>

namespace webshell {

namespace {

base::Result<BridgeMessage> read_one(const base::Json& msg) {
  if (!msg.is_object()) return base::fail("bridge message: not a JSON object");
  BridgeMessage out;
  auto field = [&](std::string_view key) -> const base::Json& {
    // A lasting null to refer to, since field returns a reference; a missing member therefore
    // reads the same as an explicit null.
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
  // Null, and so also a missing member, passes both branches and leaves the default {}; a list
  // such as [1] sets the fault.
  if (args.is_object()) {
    out.args = args;
  } else if (!args.is_null()) {
    out.fault = "bridge message: \"args\" must be an object";
  }
  return out;
}

// {"ok":true,"value":...} or {"ok":false,"error":...}; what cannot be written becomes an error.
base::Json answer_of(bool ok, base::Json value, std::size_t depth) {
  base::Json answer = base::Json::object();
  // depth is the number of levels the caller wraps around value, so the check covers the finished
  // text and not value alone.
  if (base::json_too_deep(value, depth)) {
    answer["ok"] = false;
    answer["error"] = fmt::format("the answer could not be written: {}", base::kTooDeep);
  } else {
    answer["ok"] = ok;
    answer[ok ? "value" : "error"] = std::move(value);
  }
  return answer;
}

}  // namespace

base::Result<BridgeMessage> read_bridge_message(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return base::fail("bridge message: {}", parsed.error().message);
  return read_one(*parsed);
}

base::Result<std::vector<BridgeMessage>> read_bridge_messages(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return base::fail("bridge message: {}", parsed.error().message);
  std::vector<BridgeMessage> out;
  if (!parsed->is_array()) {
    auto one = read_one(*parsed);
    if (!one) return base::fail(one.error());
    out.push_back(std::move(*one));
    return out;
  }
  for (const base::Json& element : *parsed) {
    // An element that fails is skipped without an error, so a list can give an empty result that
    // still counts as success.
    if (auto one = read_one(element)) out.push_back(std::move(*one));
  }
  return out;
}

std::string answer_script(std::string_view token, std::int64_t id, bool ok, base::Json value) {
  // The answer sits one level inside the object around it.
  return fmt::format("window.__webshellAnswer&&window.__webshellAnswer('{}',{},{})", token, id,
                     base::dump_compact(answer_of(ok, std::move(value), 1)));
}

std::string answers_json(std::vector<BridgeAnswer> answers) {
  base::Json list = base::Json::array();
  // Each answer sits three levels inside: the list, the pair, the object.
  for (auto& a : answers) list.push_back(base::Json::array({a.id, answer_of(a.ok, std::move(a.value), 3)}));
  return base::dump_compact(list);
}

}  // namespace webshell
