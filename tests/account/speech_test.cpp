// The speech client's 401 rule with the real account session behind it.
#include "account_fixture.h"
#include "cloud/cloud.h"

namespace {

// Both tests use the same relay but sign in differently, and that decides whether a 401 can be
// repaired.
class SpeechWithAccount : public account_test::AccountTest {};

TEST_F(SpeechWithAccount, a_401_renews_the_access_token_once_per_call) {
  stored_sign_in();
  config::Config settings = plain();
  ASSERT_EQ(account::sign_in_mode(settings), "account");

  relay->answer_401_once("/transcribe");
  auto text = cloud::relay_transcribe(settings, "RIFF", "en", {});
  ASSERT_TRUE(text) << text.error();
  auto sent = relay->requests("/transcribe");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].header("authorization"), sent[1].header("authorization"));
  EXPECT_EQ(sent[1].header("authorization"), "Bearer " + fake->last_access_token());
  // The first refresh turns the stored sign-in into an access token, and the second follows the
  // 401. The /llm call starts with that second token, so its own 401 adds one refresh and the
  // total becomes 3.
  EXPECT_EQ(count("/auth/refresh"), 2u);

  relay->answer_401_once("/llm");
  auto reply = cloud::relay_llm(settings, "learn", base::Json::object(), 3);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(count("/llm"), 2u);
  EXPECT_EQ(count("/auth/refresh"), 3u);

  // In account mode the speech token is not fetched at all.
  EXPECT_TRUE(cloud::relay_fetch_speech_token(settings));
  EXPECT_EQ(count("/token"), 0u);
}

TEST_F(SpeechWithAccount, with_an_own_key_a_401_is_final) {
  config::Config settings = plain();
  // An own key has no refresh token behind it, so nothing can be renewed. The 401 is returned
  // after a single request.
  settings.account_token = "vk-1";
  relay->answer_401_once("/token");
  auto fetched = cloud::relay_fetch_speech_token(settings);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "relay answered 401");
  EXPECT_EQ(count("/token"), 1u);
  EXPECT_EQ(count("/auth/refresh"), 0u);
}

}  // namespace
