#pragma once
// Reading a page's message to the bridge: every field through a typed reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace webshell {

struct BridgeMessage {
  std::string token;
  std::int64_t id = 0;
  std::string kind;                        // "invoke", "drag", "maximize", ...
  std::string command;                     // "invoke" only
  base::Json args = base::Json::object();  // "invoke" only; absent or null reads as {}
  std::optional<std::string> fault;        // a malformed body: answered with this error
};

// An error when the text cannot be answered at all (not a JSON object, or no
// text "token", whole-number "id" and text "kind"): such a message is dropped.
// A message that can be answered but whose "cmd" or "args" has the wrong type
// comes back with its fault set. Never throws.
[[nodiscard]] base::Result<BridgeMessage> read_bridge_message(std::string_view text);

// A page's calls made in one turn of its script arrive together as a JSON list
// of such messages (one message alone comes as itself). Each element is read as
// above: one that cannot be answered is dropped, the others stand. An error
// when the text is neither an object nor a list. Never throws.
[[nodiscard]] base::Result<std::vector<BridgeMessage>> read_bridge_messages(std::string_view text);

// The script that hands one answer to the page: {"ok":true,"value":...} or
// {"ok":false,"error":...}. An answer that cannot be written (nested too
// deeply) goes as an error answer with that text, so the call still settles.
std::string answer_script(std::string_view token, std::int64_t id, bool ok, base::Json value);

// One answer as the page is handed it, with the same rule for what cannot be written.
struct BridgeAnswer {
  std::int64_t id = 0;
  bool ok = false;
  base::Json value;
};
// The list [[id, answer], ...] that hands several answers to the page at once,
// in their order, as JSON text.
std::string answers_json(std::vector<BridgeAnswer> answers);

}  // namespace webshell
