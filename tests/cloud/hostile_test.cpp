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
