#include <gtest/gtest.h>

#include "account/session.h"
#include "config/config.h"

namespace {

TEST(SignIn, the_mode_and_the_relay_credential_follow_the_vesk_key) {
  struct Row {
    const char* name;
    std::string key;
    bool signed_out;
    const char* mode;
    bool has_credential;
    base::Result<std::string> credential;
  };
  const Row rows[] = {
      {"own key", "vk-1", false, "key", true, std::string("vk-1")},
      {"own key after the relay signed out", "vk-1", true, "key", true, std::string("vk-1")},
      {"signed out by the relay", "", true, "signedout", false, base::fail("not signed in")},
      {"nothing", "", false, "out", false, base::fail("not signed in")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    account::testing::reset_account_session(account::CredentialStore::memory());
    {
      auto& session = account::account_session();
      std::lock_guard lock(session.lock);
      session.signed_out = row.signed_out;
    }
    config::Config c;
    c.account_token = row.key;
    EXPECT_EQ(account::sign_in_mode(c), row.mode);
    EXPECT_EQ(account::has_relay_credential(c), row.has_credential);
    EXPECT_EQ(account::relay_credential(c), row.credential);
  }
}

TEST(SignIn, forgetting_the_access_token_keeps_the_refresh_token) {
  account::testing::reset_account_session(account::CredentialStore::memory());
  auto& session = account::account_session();
  {
    std::lock_guard lock(session.lock);
    session.access_token.emplace("at-1", base::MonoTime{});
    session.refresh_token = "rt-1";
  }
  account::forget_access_token();
  std::lock_guard lock(session.lock);
  EXPECT_FALSE(session.access_token);
  EXPECT_EQ(session.refresh_token, "rt-1");
}

TEST(SignIn, the_process_record_is_created_once_with_the_store_of_that_moment) {
  ::setenv("VESK_CRED_MEMORY", "", 1);
  auto& first = account::init_account_session();
  ::unsetenv("VESK_CRED_MEMORY");
  auto& second = account::init_account_session();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.store.kind(), account::StoreKind::Memory);
}

}  // namespace
