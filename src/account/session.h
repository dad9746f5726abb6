#pragma once
// The process-wide sign-in record and what the relay client asks of it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "account/credential_store.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace config {
struct Config;
}

namespace account {

struct AccountSession {
  explicit AccountSession(CredentialStore s) : store(std::move(s)) {}

  CredentialStore store;  // does its own locking; not behind `lock`
  std::mutex lock;        // guards the fields below up to `accounts`
  std::optional<std::pair<std::string, base::MonoTime>> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> device_id;
  std::optional<std::string> vesk_key;
  std::optional<base::Json> account_record;
  bool signed_out = false;
  bool refresh_lost = false;
  std::uint8_t accounts = 2;  // 0 not offered, 1 offered, 2 not yet known
  std::mutex refresh_lock;
};

// Makes sure the process-wide record exists (the store is chosen from the
// environment at that moment) and answers it.
AccountSession& init_account_session();
inline AccountSession& account_session() { return init_account_session(); }

// "account", "key", "signedout" or "out".
std::string sign_in_mode(const config::Config& config);
bool has_relay_credential(const config::Config& config);
// The Bearer credential for the relay, or "not signed in".
base::Result<std::string> relay_credential(const config::Config& config);
// Drops the cached access token so that the next relay_credential renews it.
void forget_access_token();

namespace testing {
// Replaces the process-wide record's store and empties every field (tests only).
void reset_account_session(CredentialStore store);
}  // namespace testing

}  // namespace account
