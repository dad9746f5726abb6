#include "account/session.h"

#include "config/config.h"

namespace account {

AccountSession& init_account_session() {
  // Created once, with the store the environment names at that moment; never destroyed.
  static AccountSession* session = new AccountSession(CredentialStore::from_environment());
  return *session;
}

// Account sign-in is not built yet, so no refresh token is ever at hand and the
// mode is decided by the Vesk key and the relay's sign-out alone.
std::string sign_in_mode(const config::Config& config) {
  auto& session = init_account_session();
  if (!config.account_token.empty()) return "key";
  std::lock_guard lock(session.lock);
  return session.signed_out ? "signedout" : "out";
}

bool has_relay_credential(const config::Config& config) {
  return sign_in_mode(config) == "account" || !config.account_token.empty();
}

base::Result<std::string> relay_credential(const config::Config& config) {
  if (!config.account_token.empty()) return config.account_token;
  return base::fail("not signed in");
}

void forget_access_token() {
  auto& session = init_account_session();
  std::lock_guard lock(session.lock);
  session.access_token.reset();
}

namespace testing {

void reset_account_session(CredentialStore store) {
  auto& session = init_account_session();
  std::scoped_lock lock(session.lock, session.refresh_lock);
  session.store = std::move(store);
  session.access_token.reset();
  session.refresh_token.reset();
  session.device_id.reset();
  session.vesk_key.reset();
  session.account_record.reset();
  session.signed_out = false;
  session.refresh_lost = false;
  session.accounts = 2;
}

}  // namespace testing

}  // namespace account
