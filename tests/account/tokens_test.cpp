// The access and refresh token rules on a fake clock against the fake relay.
#include <thread>

#include "account_fixture.h"
#include "support/scoped_env.h"

namespace {

using account_test::AccountTest;
using namespace std::chrono_literals;

class Tokens : public AccountTest {
 protected:
  std::optional<std::string> token() {
    auto t = account::account_access_token(url());
    EXPECT_TRUE(t) << t.error();
    return t ? *t : std::nullopt;
  }
  std::optional<base::Duration> time_left() {
    auto& s = credentials::account_session();
    std::lock_guard lock(s.lock);
    if (!s.access_token) return std::nullopt;
    return s.access_token->second - clock.now();
  }
  bool refresh_lost() {
    auto& s = credentials::account_session();
    std::lock_guard lock(s.lock);
    return s.refresh_lost;
  }
  bool signed_out() {
    auto& s = credentials::account_session();
    std::lock_guard lock(s.lock);
    return s.signed_out && !s.account_record;
  }
  // The refresh of a token that has run out times out after the relay read it.
  void lose_a_refresh() {
    signed_in_now(120);
    clock.advance(61s);
    account::testing::set_request_timeout(300ms);
    fake->hang("/auth/refresh");
    auto t = account::account_access_token(url());
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().starts_with("relay unreachable: ")) << t.error();
    relay->release_hangs();
    account::testing::set_request_timeout(2s);
  }
};

TEST_F(Tokens, a_token_is_renewed_with_sixty_seconds_left_and_used_with_more) {
  struct Row {
    const char* name;
    base::Duration advance;
    std::size_t refreshes;
  } rows[] = {
      {"60.001 s left", 60s - 1ms, 1},
      {"exactly 60 s left", 60s, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    account::testing::reset_account_session(credentials::CredentialStore::memory(), &clock);
    relay->clear_records();
    signed_in_now(120);
    std::string first = fake->last_access_token();
    clock.advance(row.advance);
    auto t = token();
    EXPECT_EQ(count("/auth/refresh"), row.refreshes);
    EXPECT_EQ(t == first, row.refreshes == 1);
  }
}

TEST_F(Tokens, an_expires_in_that_is_not_a_whole_non_negative_number_means_an_hour) {
  struct Row {
    const char* name;
    base::Json expires_in;
    std::optional<base::Duration> left;  // none: the clock's end
  } rows[] = {
      {"missing", base::Json(), 3600s},
      {"negative", -1, 3600s},
      {"with a fraction", 3600.0, 3600s},
      {"a text", "3600", 3600s},
      {"zero", 0, 0s},
      {"ten minutes", 600, 600s},
      {"too large for the clock", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    account::testing::reset_account_session(credentials::CredentialStore::memory(), &clock);
    signed_in_now(row.expires_in);
    auto left = time_left();
    ASSERT_TRUE(left);
    if (row.left) {
      EXPECT_EQ(*left, *row.left);
    } else {
      EXPECT_EQ(*left, base::MonoTime::max() - clock.now());
    }
  }
}

TEST_F(Tokens, two_threads_with_an_expired_token_share_one_refresh) {
  signed_in_now(120);
  clock.advance(2min);
  // The delay keeps the first refresh under way long enough for the second thread to arrive and
  // find the same expired token.
  fake->set_refresh_delay(300ms);
  std::optional<std::string> a, b;
  // A failed call becomes nullopt here, so the check on a below also catches an error and two
  // failures cannot pass as equal tokens.
  std::thread one([&] { a = account::account_access_token(url()).value_or(std::nullopt); });
  std::thread two([&] { b = account::account_access_token(url()).value_or(std::nullopt); });
  one.join();
  two.join();
  EXPECT_EQ(count("/auth/refresh"), 2u);  // the sign-in's and one more
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
}

TEST_F(Tokens, a_reply_without_a_refresh_token_keeps_the_one_that_was_sent) {
  std::string stored = stored_sign_in();
  fake->set_refresh_without_refresh_token(true);
  auto t = account::account_access_token(url());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "relay sent no tokens");
  EXPECT_EQ(credentials::account_session().store.get("refresh"), stored);
  (void)account::account_access_token(url());
  auto sent = relay->requests("/auth/refresh");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(sent[1].json_body()["refresh_token"], stored);
}

TEST_F(Tokens, a_lost_refresh_is_recovered_with_the_old_access_token_and_never_replayed) {
  lose_a_refresh();
  EXPECT_TRUE(refresh_lost());
  EXPECT_NE(log_text().find("a refresh got no answer after it was sent; the old refresh token will not be replayed"),
            std::string::npos);
  std::string old = fake->last_access_token();
  relay->clear_records();

  EXPECT_EQ(token(), old);  // the relay still takes it
  EXPECT_EQ(count("/auth/refresh"), 0u);
  auto checks = relay->requests("/account");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].header("authorization"), "Bearer " + old);
  EXPECT_TRUE(refresh_lost());

  fake->reject_access_tokens();
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_EQ(count("/auth/refresh"), 0u);
  EXPECT_TRUE(signed_out());
  EXPECT_NE(log_text().find("the sign-in may have been lost after a timed-out refresh; showing the sign-in sheet"),
            std::string::npos);
  EXPECT_EQ(credentials::account_session().store.get("refresh"), std::nullopt);
  EXPECT_EQ(account::sign_in_mode(plain()), "signedout");
  config::Config with_key = plain();
  with_key.account_token = "vk-1";
  EXPECT_EQ(account::sign_in_mode(with_key), "key");
}

TEST_F(Tokens, a_refresh_closed_without_an_answer_went_out_once) {
  signed_in_now(120);  // leaves a connection to the relay open for reuse
  clock.advance(61s);
  // A connection that closes on reuse is a common reason for an HTTP client to send again by
  // itself. For a refresh that would send the same token twice, so the count has to stay at 1.
  fake->close("/auth/refresh", 0);
  relay->clear_records();
  ASSERT_FALSE(account::account_access_token(url()));
  EXPECT_EQ(count("/auth/refresh"), 1u);
  EXPECT_TRUE(refresh_lost());
}

TEST_F(Tokens, a_refused_connection_changes_nothing) {
  std::string stored = stored_sign_in();
  {
    // The override ends with the block, so the calls after it reach the fake relay again.
    support::ScopedEnv nowhere("VESK_RELAY_URL", "https://127.0.0.1:1");
    auto t = account::account_access_token(url());
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().starts_with("relay unreachable: ")) << t.error();
  }
  EXPECT_FALSE(refresh_lost());
  EXPECT_TRUE(token());
  auto sent = relay->requests("/auth/refresh");
  // Nothing was sent over the refused connection, so the refresh is not marked as lost and the
  // same stored token goes out afterwards, once.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json_body()["refresh_token"], stored);
}

TEST_F(Tokens, a_refresh_answered_401_signs_the_computer_out) {
  ASSERT_TRUE(credentials::account_session().store.set("refresh", "rt-spent"));
  {
    auto& s = credentials::account_session();
    std::lock_guard lock(s.lock);
    s.account_record = base::Json{{"email", "a@b.c"}};
  }
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_EQ(credentials::account_session().store.get("refresh"), std::nullopt);
  EXPECT_TRUE(signed_out());
  EXPECT_NE(log_text().find("this PC was signed out by the server"), std::string::npos);
  EXPECT_EQ(account::relay_credential(plain()), base::Result<std::string>(base::fail("not signed in")));
  config::Config with_key = plain();
  with_key.account_token = "vk-1";
  EXPECT_EQ(account::relay_credential(with_key), base::Result<std::string>("vk-1"));
}

TEST_F(Tokens, fetch_account_renews_once_after_a_401) {
  signed_in_now();
  relay->clear_records();
  relay->answer_401_once("/account");
  ASSERT_TRUE(account::fetch_account(url()));
  EXPECT_EQ(count("/auth/refresh"), 1u);
  EXPECT_EQ(count("/account"), 2u);
  auto& s = credentials::account_session();
  {
    std::lock_guard lock(s.lock);
    ASSERT_TRUE(s.account_record);
    EXPECT_EQ((*s.account_record)["email"], "a@b.c");
  }
  fake->answer("/account", support::HttpAnswer::json(401, {{"error", "nope"}}), 2);
  auto again = account::fetch_account(url());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "relay answered 401 nope");
}

TEST_F(Tokens, a_store_that_refuses_keeps_the_sign_in_until_the_restart_and_no_spent_token) {
  auto keychain = use_keychain();
  keychain->items["refresh"] = fake->issue_refresh_token();
  keychain->refuse_set = true;
  EXPECT_TRUE(token());
  EXPECT_NE(
      log_text().find("the keyring would not save the sign-in (the keyring is locked); it lasts until Orvel closes"),
      std::string::npos);
  EXPECT_EQ(keychain->item("refresh"), std::nullopt);  // the spent entry went too
  EXPECT_EQ(account::sign_in_mode(plain()), "account");
  clock.advance(2h);
  EXPECT_TRUE(token());  // renewed from the copy in memory
  EXPECT_EQ(account::sign_in_mode(plain()), "account");

  account::testing::reset_account_session(credentials::CredentialStore::keychain("orvel-test", keychain), &clock);
  EXPECT_EQ(account::sign_in_mode(plain()), "out");
}

TEST_F(Tokens, a_refused_delete_still_signs_out_for_this_process) {
  auto keychain = use_keychain();
  keychain->items["refresh"] = "rt-spent";
  keychain->refuse_remove = true;
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_EQ(keychain->item("refresh"), "rt-spent");
  EXPECT_EQ(credentials::load_refresh_token(), std::nullopt);
  EXPECT_EQ(account::sign_in_mode(plain()), "signedout");
  EXPECT_NE(log_text().find("the keyring would not delete the sign-in (the keyring is locked)"), std::string::npos);
  relay->clear_records();
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_EQ(count("/auth/refresh"), 0u);
}

TEST_F(Tokens, the_mode_asks_the_keyring_once) {
  auto keychain = use_keychain();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(account::sign_in_mode(plain()), "out");
  EXPECT_EQ(keychain->reads, 1);
  keychain->items["refresh"] = fake->issue_refresh_token();
  account::testing::reset_account_session(credentials::CredentialStore::keychain("orvel-test", keychain), &clock);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(account::sign_in_mode(plain()), "account");
  EXPECT_EQ(keychain->reads, 2);
}

TEST_F(Tokens, the_vesk_key_does_not_hide_a_refresh_without_an_answer) {
  lose_a_refresh();
  config::Config with_key = plain();
  with_key.account_token = "vk-1";
  clock.advance(1h);
  // The check of the old access token now gets no answer either, so it is still open whether the
  // sign-in survives. The error is returned rather than quietly using the key.
  fake->close("/account", 0);
  auto credential = account::relay_credential(with_key);
  ASSERT_FALSE(credential);
  EXPECT_TRUE(credential.error().starts_with("relay unreachable: ")) << credential.error();
}

}  // namespace
