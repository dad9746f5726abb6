// A relay that answers 3 MB error texts with line breaks and the request's own
// credential echoed: every call fails with a short, masked text, and a minute
// of health checks and token refreshes grows the log by little.
#include <gtest/gtest.h>

#include "base/log.h"
#include "cloud/cloud.h"
#include "support/fake_garbage.h"
#include "support/relay_fixture.h"

namespace {

class HostileRelay : public support::RelayTest {};

TEST_F(HostileRelay, huge_error_texts_are_cut_masked_and_logged_small) {
  support::install_garbage(*relay, support::Garbage::BigError);
  config::Config s = settings();
  // What a minute of idling does: a health check a second, token refreshes.
  for (int i = 0; i < 60; ++i) {
    (void)cloud::relay_health_check([](const auto&, auto) { return true; });
    if (i % 10 == 0) {
      auto token = cloud::relay_fetch_speech_token(s);
      ASSERT_FALSE(token);
      EXPECT_LT(token.error().size(), 2 * base::kOutsideTextChars);
      EXPECT_EQ(token.error().find("own-key"), std::string::npos) << token.error();
      EXPECT_EQ(token.error().find('\n'), std::string::npos);
    }
  }
  auto tidy = cloud::relay_llm(s, "tidy", base::Json::object(), 3);
  ASSERT_FALSE(tidy);
  EXPECT_TRUE(tidy.error().starts_with("relay answered 500 overloaded??1700000000 forged")) << tidy.error();
  EXPECT_NE(tidy.error().find("Bearer [hidden]"), std::string::npos) << tidy.error();
  std::string log = log_text();
  EXPECT_LT(log.size(), 60u * 1100u);
  EXPECT_EQ(log.find("own-key"), std::string::npos);
  EXPECT_EQ(log.find("\n1700000000 forged"), std::string::npos);
}

// The clean-up, polish and learn requests echoed back: nothing Orvel sent in them
// (the transcript, the selection, the texts) comes back in the error or the log.
TEST_F(HostileRelay, an_echoed_request_leaves_no_sent_text_in_the_error) {
  support::install_garbage(*relay, support::Garbage::EchoError);
  config::Config s = settings();
  const std::string transcript = "meet me at the old \"quarry\" at nine";
  struct Row {
    const char* name;
    base::Json body;
    std::vector<std::string> sent;
  };
  const Row rows[] = {
      {"a clean-up", {{"text", transcript}, {"app", "Mail"}, {"words", {"Orvel"}}}, {transcript}},
      {"a polish",
       {{"text", "the selected paragraph"}, {"instruction", "make it shorter please"}},
       {"the selected paragraph", "make it shorter please"}},
      {"a learn",
       {{"pasted", "teh pasted text"}, {"edited", "the edited text"}},
       {"teh pasted text", "the edited text"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = cloud::relay_llm(s, "tidy", row.body, 3);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("relay answered 400 bad request")) << answer.error();
    EXPECT_LE(answer.error().size(), 2 * base::kOutsideTextChars);
    base::log_line("tidy failed, pasting raw text: " + answer.error());
    for (const auto& text : row.sent) {
      EXPECT_EQ(answer.error().find(text), std::string::npos) << answer.error();
      EXPECT_EQ(answer.error().find(base::Json(text).dump()), std::string::npos) << answer.error();
    }
    EXPECT_EQ(answer.error().find("own-key"), std::string::npos) << answer.error();
    EXPECT_EQ(answer.error().find('\x1b'), std::string::npos);
  }
  const std::string log = log_text();
  for (const std::string& text : {transcript, std::string("quarry"), std::string("selected paragraph"),
                                  std::string("pasted text"), std::string("own-key")}) {
    EXPECT_EQ(log.find(text), std::string::npos) << text << " in " << log.substr(0, 2000);
  }
}

TEST_F(HostileRelay, replies_nested_too_deep_fail_every_call) {
  support::install_garbage(*relay, support::Garbage::DeepJson);
  config::Config s = settings();
  auto health = cloud::relay_health(s.relay_url);
  auto token = cloud::relay_fetch_speech_token(s);
  auto text = cloud::relay_transcribe(s, "RIFF", "en", {});
  auto tidy = cloud::relay_llm(s, "tidy", base::Json::object(), 3);
  for (const auto* r : {&health, &token}) {
    ASSERT_FALSE(*r);
    EXPECT_NE(r->error().find(base::kTooDeep), std::string::npos) << r->error();
  }
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find(base::kTooDeep), std::string::npos) << text.error();
  ASSERT_FALSE(tidy);
  EXPECT_NE(tidy.error().find(base::kTooDeep), std::string::npos) << tidy.error();
}

}  // namespace
