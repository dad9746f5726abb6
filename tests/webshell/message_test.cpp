// The bridge's message reader: every field typed; a message that cannot be
// answered is dropped, one with a bad body is answered with an error.
#include "webshell/message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Three outcomes are told apart here. A message without a usable token, id or kind has no value,
// so no answer can be sent. A bad cmd or args still yields a message, with the token and id needed
// to address the answer and the reason in fault. A sound message has no fault. A drag needs no
// cmd, while an invoke does.
TEST(BridgeMessage, fields_are_read_typed_and_faults_are_answered) {
  // When answerable is false, the loop stops before fault is compared, so fault stays empty in
  // those rows.
  struct Row {
    const char* name;
    std::string text;
    bool answerable;
    std::string fault;  // empty: none
  };
  // The brackets balance, so the text is well-formed JSON and can only be refused for its depth,
  // not for its syntax.
  const std::string deep = R"({"token":"t","id":1,"kind":"invoke","cmd":"x","args":)" + std::string(50000, '[') +
                           std::string(50000, ']') + "}";
  // The first two rows are read again by index after the loop, so new rows belong below them. The
  // id 18446744073709551615 is 2^64-1: it fits an unsigned 64-bit integer but not std::int64_t, so
  // the row checks the signed range.
  const Row rows[] = {
      {"a good call", R"({"token":"t","id":7,"kind":"invoke","cmd":"settings_get","args":{"a":1}})", true, ""},
      {"args left out", R"({"token":"t","id":7,"kind":"invoke","cmd":"settings_get"})", true, ""},
      {"a numeric cmd", R"({"token":"t","id":7,"kind":"invoke","cmd":5})", true,
       "bridge message: \"cmd\" must be a text"},
      {"no cmd", R"({"token":"t","id":7,"kind":"invoke"})", true, "bridge message: \"cmd\" must be a text"},
      {"args a list", R"({"token":"t","id":7,"kind":"invoke","cmd":"x","args":[1]})", true,
       "bridge message: \"args\" must be an object"},
      {"a drag without cmd", R"({"token":"t","id":7,"kind":"drag"})", true, ""},
      {"a numeric token", R"({"token":5,"id":7,"kind":"invoke","cmd":"x"})", false, ""},
      {"a fractional id", R"({"token":"t","id":7.5,"kind":"invoke","cmd":"x"})", false, ""},
      {"an id beyond 64 bits", R"({"token":"t","id":18446744073709551615,"kind":"invoke"})", false, ""},
      {"a kind object", R"({"token":"t","id":7,"kind":{}})", false, ""},
      {"not an object", R"(["token","id"])", false, ""},
      {"not JSON", R"({"token":)", false, ""},
      {"nested 50,000 deep", deep, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = webshell::read_bridge_message(row.text);
    // The error text is streamed only when there is no value, since error() may not be asked of a
    // result that holds one.
    ASSERT_EQ(m.has_value(), row.answerable) << (m ? "" : m.error());
    if (!m) continue;
    EXPECT_EQ(m->token, "t");
    EXPECT_EQ(m->id, 7);
    EXPECT_EQ(m->fault.value_or(""), row.fault);
  }
  auto good = webshell::read_bridge_message(rows[0].text).value();
  EXPECT_EQ(good.command, "settings_get");
  EXPECT_EQ(good.args, base::Json({{"a", 1}}));
  EXPECT_TRUE(webshell::read_bridge_message(rows[1].text)->args.is_object());
  // Checks the reason as well as the refusal: the error must name the depth limit.
  EXPECT_NE(webshell::read_bridge_message(deep).error().find(base::kTooDeep), std::string::npos);
}

// The calls of one turn arrive as a list: each element stands alone, one that
// cannot be answered is dropped and the others are kept in their order.
TEST(BridgeMessage, a_list_carries_each_call_of_a_turn) {
  // readable speaks of the text as a whole, ids of its elements. A list of texts is readable and
  // keeps nothing, whereas a bare number is not readable at all.
  struct Row {
    const char* name;
    std::string text;
    bool readable;
    std::vector<std::int64_t> ids;  // of the messages kept, in order
  } rows[] = {
      {"one message alone", R"({"token":"t","id":3,"kind":"invoke","cmd":"a"})", true, {3}},
      {"three calls",
       R"([{"token":"t","id":1,"kind":"invoke","cmd":"a"},{"token":"t","id":2,"kind":"invoke","cmd":"b"},)"
       R"({"token":"t","id":3,"kind":"drag"}])",
       true,
       {1, 2, 3}},
      {"one without an id",
       R"([{"token":"t","id":1,"kind":"invoke","cmd":"a"},{"token":"t","kind":"invoke"},)"
       R"({"token":"t","id":3,"kind":"invoke","cmd":5}])",
       true,
       {1, 3}},
      {"a list of texts", R"(["a","b"])", true, {}},
      {"an empty list", "[]", true, {}},
      {"a number", "7", false, {}},
      {"not JSON", "[{", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = webshell::read_bridge_messages(row.text);
    ASSERT_EQ(read.has_value(), row.readable);
    if (!read) continue;
    std::vector<std::int64_t> ids;
    for (const auto& m : *read) ids.push_back(m.id);
    EXPECT_EQ(ids, row.ids);
  }
  // The second element has no id and is dropped, so index 1 holds the message with id 3, whose
  // numeric cmd is kept as a fault.
  auto three = webshell::read_bridge_messages(rows[2].text).value();
  EXPECT_EQ(three[1].fault.value_or(""), "bridge message: \"cmd\" must be a text");
}

// Arrays nested `levels` deep.
base::Json nested(std::size_t levels) {
  base::Json v = base::Json::array();
  for (std::size_t i = 1; i < levels; ++i) v = base::Json::array({std::move(v)});
  return v;
}

// The object around the value adds one level, so a value of kMaxJsonDepth - 1 just fits and one of
// kMaxJsonDepth does not. The replacement also turns ok to false, even when the call itself
// succeeded. The row with 500 levels relies on the limit being at most 500.
TEST(BridgeAnswer, every_answer_reaches_the_page_and_one_that_cannot_be_written_becomes_an_error) {
  const std::string error = std::string("the answer could not be written: ") + std::string(base::kTooDeep);
  struct Row {
    const char* name;
    bool ok;
    base::Json value;
    base::Json expected;  // what the page is handed
  } rows[] = {
      {"a value", true, base::Json{{"a", 1}}, base::Json{{"ok", true}, {"value", {{"a", 1}}}}},
      {"an error", false, "no such row", base::Json{{"ok", false}, {"error", "no such row"}}},
      {"the deepest answer that fits", true, nested(base::kMaxJsonDepth - 1),
       base::Json{{"ok", true}, {"value", nested(base::kMaxJsonDepth - 1)}}},
      {"one level deeper", true, nested(base::kMaxJsonDepth), base::Json{{"ok", false}, {"error", error}}},
      {"a deep error value", false, nested(500), base::Json{{"ok", false}, {"error", error}}},
  };
  // The && makes the script do nothing on a page where the function is not defined.
  const std::string head = "window.__webshellAnswer&&window.__webshellAnswer('tok',7,";
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string script = webshell::answer_script("tok", 7, row.ok, row.value);
    ASSERT_TRUE(script.starts_with(head));
    ASSERT_TRUE(script.ends_with(")"));
    // Cuts off the head and the closing parenthesis, leaving the third argument. The two
    // assertions above ensure that both are there, so the length cannot wrap below zero.
    auto handed = base::parse_json(script.substr(head.size(), script.size() - head.size() - 1));
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_EQ(*handed, row.expected);
  }
}

// Here three levels surround each value: the list, the pair of id and answer, and the answer
// object. So kMaxJsonDepth - 3 fits, and kMaxJsonDepth - 2 ends one level over. Only that answer
// becomes an error; it keeps its id and place, and its neighbours are unchanged.
TEST(BridgeAnswer, answers_given_together_reach_the_page_in_one_list_in_their_order) {
  const std::string error = std::string("the answer could not be written: ") + std::string(base::kTooDeep);
  std::vector<webshell::BridgeAnswer> answers;
  answers.push_back({4, true, "4:2"});
  answers.push_back({5, false, "no such row"});
  answers.push_back({6, true, nested(base::kMaxJsonDepth - 3)});
  answers.push_back({7, true, nested(base::kMaxJsonDepth - 2)});
  auto handed = base::parse_json(webshell::answers_json(std::move(answers)));
  ASSERT_TRUE(handed) << handed.error().message;
  base::Json expected = base::Json::array({
      base::Json::array({4, {{"ok", true}, {"value", "4:2"}}}),
      base::Json::array({5, {{"ok", false}, {"error", "no such row"}}}),
      base::Json::array({6, {{"ok", true}, {"value", nested(base::kMaxJsonDepth - 3)}}}),
      base::Json::array({7, {{"ok", false}, {"error", error}}}),
  });
  EXPECT_EQ(*handed, expected);
}

}  // namespace
