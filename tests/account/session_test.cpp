#include "account/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/background.h"
#include "config/config.h"
#include "credentials/credentials.h"

namespace {

TEST(SignIn, the_mode_is_decided_account_first_then_key_then_the_relay_sign_out) {
  struct Row {
    const char* name;
    bool signed_in;
    std::string key;
    bool signed_out;
    const char* mode;
    bool has_credential;
    base::Result<std::string> credential;
  };
  const Row rows[] = {
      {"signed in, with a key too", true, "vk-1", false, "account", true, std::string("at-1")},
      {"signed in", true, "", true, "account", true, std::string("at-1")},
      {"own key", false, "vk-1", false, "key", true, std::string("vk-1")},
      {"own key after the relay signed out", false, "vk-1", true, "key", true, std::string("vk-1")},
      {"signed out by the relay", false, "", true, "signedout", false, base::fail("not signed in")},
      {"nothing", false, "", false, "out", false, base::fail("not signed in")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    account::testing::reset_account_session(credentials::CredentialStore::memory());
    {
      auto& session = credentials::account_session();
      std::lock_guard lock(session.lock);
      session.signed_out = row.signed_out;
      if (row.signed_in) {
        session.refresh_token = "rt-1";
        session.access_token.emplace("at-1", base::system_clock().now() + std::chrono::hours(1));
      }
    }
    config::Config c;
    c.account_token = row.key;
    EXPECT_EQ(account::sign_in_mode(c), row.mode);
    EXPECT_EQ(account::has_relay_credential(c), row.has_credential);
    EXPECT_EQ(account::relay_credential(c), row.credential);
  }
}

TEST(SignIn, a_stored_refresh_token_alone_means_account) {
  account::testing::reset_account_session(credentials::CredentialStore::memory());
  ASSERT_TRUE(credentials::account_session().store.set("refresh", "rt-1"));
  EXPECT_EQ(account::sign_in_mode(config::Config{}), "account");
  EXPECT_EQ(credentials::load_refresh_token(), "rt-1");
  credentials::clear_sign_in();
  EXPECT_EQ(account::sign_in_mode(config::Config{}), "out");
  EXPECT_EQ(credentials::account_session().store.get("refresh"), std::nullopt);
}

TEST(SignIn, the_main_loop_sees_a_sign_in_made_by_another_process_at_its_next_look) {
  account::testing::reset_account_session(credentials::CredentialStore::memory());
  EXPECT_EQ(account::sign_in_mode(config::Config{}), "out");  // known: nothing stored
  credentials::set_keyring_free_thread(std::this_thread::get_id());
  // "orvel --signin" in another process stores the sign-in.
  ASSERT_TRUE(credentials::account_session().store.set("refresh", "rt-other"));
  EXPECT_EQ(account::sign_in_mode(config::Config{}), "out") << "the main loop waits for no store";
  ASSERT_TRUE(base::wait_background_idle(std::chrono::seconds(5)));
  EXPECT_EQ(account::sign_in_mode(config::Config{}), "account");
  credentials::set_keyring_free_thread({});
  EXPECT_EQ(credentials::load_refresh_token(), "rt-other");
}

TEST(SignIn, forgetting_the_access_token_keeps_the_refresh_token) {
  account::testing::reset_account_session(credentials::CredentialStore::memory());
  auto& session = credentials::account_session();
  {
    std::lock_guard lock(session.lock);
    session.access_token.emplace("at-1", base::MonoTime{});
    session.refresh_token = "rt-1";
  }
  credentials::forget_access_token();
  std::lock_guard lock(session.lock);
  EXPECT_FALSE(session.access_token);
  EXPECT_EQ(session.refresh_token, "rt-1");
}

TEST(SignIn, the_process_record_is_created_once_with_the_store_of_that_moment) {
  ::setenv("VESK_CRED_MEMORY", "", 1);
  auto& first = credentials::init_account_session();
  ::unsetenv("VESK_CRED_MEMORY");
  auto& second = credentials::init_account_session();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.store.kind(), credentials::StoreKind::Memory);
}

}  // namespace
