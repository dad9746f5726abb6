#pragma once
// The fake relay with its account paths, a fake clock for the session, a
// scratch data folder and an in-memory credential store (or a scripted keychain).

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/relay.h"
#include "account/session.h"
#include "base/clock.h"
#include "config/config.h"
#include "platform/keychain.h"
#include "support/fake_account.h"
#include "support/relay_fixture.h"

namespace account_test {

// A keychain that can refuse to save, to delete or to be read.
class ScriptedKeychain final : public platform::Keychain {
 public:
  std::expected<std::string, platform::KeychainReadError> get(std::string_view, std::string_view account) override {
    std::lock_guard lock(mutex);
    ++reads;
    if (unreadable) return std::unexpected(platform::KeychainReadError{platform::KeychainMiss::Unreadable, "locked"});
    auto it = items.find(std::string(account));
    if (it == items.end()) return std::unexpected(platform::KeychainReadError{});
    return it->second;
  }
  base::Result<void> set(std::string_view, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex);
    if (refuse_set) return base::fail("the keyring is locked");
    items[std::string(account)] = std::string(secret);
    return {};
  }
  base::Result<void> remove(std::string_view, std::string_view account) override {
    std::lock_guard lock(mutex);
    if (refuse_remove) return base::fail("the keyring is locked");
    items.erase(std::string(account));
    return {};
  }
  std::optional<std::string> item(const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = items.find(name);
    return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  std::mutex mutex;
  std::map<std::string, std::string> items;
  bool refuse_set = false;
  bool refuse_remove = false;
  bool unreadable = false;
  int reads = 0;
};

class AccountTest : public support::RelayTest {
 protected:
  void SetUp() override {
    support::RelayTest::SetUp();
    fake = std::make_unique<support::FakeAccount>(*relay);
    account::testing::reset_account_session(credentials::CredentialStore::memory(), &clock);
    account::testing::set_request_timeout(std::chrono::milliseconds(2000));
  }
  void TearDown() override {
    relay->release_hangs();
    account::testing::set_request_timeout(std::nullopt);
    account::testing::reset_account_session(credentials::CredentialStore::memory());
    fake.reset();
    support::RelayTest::TearDown();
  }

  // Settings with no Vesk key; the relay address comes from VESK_RELAY_URL.
  config::Config plain() const {
    config::Config c = config::default_config();
    c.relay_url = "https://relay.invalid";
    return c;
  }
  std::string url() const { return "https://relay.invalid"; }

  // A keychain-kind store over a scripted keychain, in place of the memory store.
  std::shared_ptr<ScriptedKeychain> use_keychain() {
    auto keychain = std::make_shared<ScriptedKeychain>();
    account::testing::reset_account_session(credentials::CredentialStore::keychain("orvel-test", keychain), &clock);
    return keychain;
  }

  // A process that signed in before: the store holds a refresh token the relay accepts.
  std::string stored_sign_in() {
    std::string token = fake->issue_refresh_token();
    EXPECT_TRUE(credentials::account_session().store.set("refresh", token));
    return token;
  }

  // Signed in in this process, with an access token of the given lifetime.
  void signed_in_now(base::Json lifetime = 3600) {
    stored_sign_in();
    fake->set_access_lifetime(std::move(lifetime));
    ASSERT_TRUE(account::account_access_token(url()).value_or(std::nullopt));
    fake->set_access_lifetime(3600);
  }

  std::size_t count(const std::string& path) const { return relay->requests(path).size(); }

  std::optional<std::string> memory_refresh() {
    auto& s = credentials::account_session();
    std::lock_guard lock(s.lock);
    return s.refresh_token;
  }

  base::FakeClock clock;
  std::unique_ptr<support::FakeAccount> fake;
};

}  // namespace account_test
