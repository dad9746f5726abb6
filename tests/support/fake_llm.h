#pragma once
// The fake relay's answers to the clean-up tasks "tidy" and "polish".
//
// By default "tidy" answers {"text": "<dictation>Tidy: " + text + "</dictation>"} and "polish"
// answers {"text": "Polish: " + text}, so a test can tell which request made the result.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/fake_relay.h"

namespace support {

void install_fake_llm(FakeRelay& relay);
// From now on `task` answers `answer` whatever it is sent.
void set_llm_answer(FakeRelay& relay, const std::string& task, HttpAnswer answer);
// The bodies of the "/llm" requests for `task`, in arrival order.
std::vector<base::Json> llm_bodies(const FakeRelay& relay, std::string_view task);

}  // namespace support
