/*
 * Scripts the "/llm" answers by task name and reads back what was sent for a task. The handlers
 * sit in the relay and run on its connection threads, while llm_bodies() works from the relay's
 * record of requests.
 */
#include "support/fake_llm.h"

namespace support {

namespace {

// A missing or non-string "text" counts as empty, so "polish" then answers just "Polish: ".
std::string text_of(const base::Json& body) {
  const auto* text = base::json_member(body, "text");
  return text && text->is_string() ? text->get<std::string>() : std::string();
}

}  // namespace

void install_fake_llm(FakeRelay& relay) {
  relay.set_llm_handler("tidy", [](const HttpExchange&, const base::Json& body) {
    return HttpAnswer::json({{"text", "<dictation>Tidy: " + text_of(body) + "</dictation>"}});
  });
  relay.set_llm_handler("polish", [](const HttpExchange&, const base::Json& body) {
    return HttpAnswer::json({{"text", "Polish: " + text_of(body)}});
  });
}

void set_llm_answer(FakeRelay& relay, const std::string& task, HttpAnswer answer) {
  // The lambda owns a copy of the answer, so the same one can be given to any number of requests.
  relay.set_llm_handler(task, [answer](const HttpExchange&, const base::Json&) { return answer; });
}

std::vector<base::Json> llm_bodies(const FakeRelay& relay, std::string_view task) {
  std::vector<base::Json> bodies;
  for (const auto& exchange : relay.requests("/llm")) {
    auto body = exchange.json_body();
    const auto* sent = base::json_member(body, "task");
    // The pointer `sent` looks into `body`, so the comparison has to come before the move.
    if (sent && sent->is_string() && sent->get<std::string>() == task) bodies.push_back(std::move(body));
  }
  return bodies;
}

}  // namespace support
