#pragma once
// The process-wide sign-in record, the access and refresh tokens, and what the
// relay client asks of them.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  // Whether the store holds a "refresh" entry, as last seen here (none: not asked
  // yet), so the hub's once-a-second state asks no keyring.
  std::optional<bool> refresh_in_store;
  // The store kept a "refresh" entry that should be gone (its delete failed):
  // never fall back to it in this process.
  bool stored_refresh_dead = false;
  std::uint64_t store_generation = 0;  // bumped by every store or clear of "refresh"
  base::Clock* clock = &base::system_clock();
  std::mutex refresh_lock;  // held across one refresh; always taken before `lock`
};

// Makes sure the process-wide record exists (the store is chosen from the
// environment at that moment) and answers it.
AccountSession& init_account_session();
inline AccountSession& account_session() { return init_account_session(); }

// A usable access token, nothing (not signed in), or an error text.
base::Result<std::optional<std::string>> account_access_token(std::string_view relay_url);
// The in-memory refresh token, else the store's entry.
std::optional<std::string> load_refresh_token();
void store_refresh_token(const std::string& token);
// Empties the tokens and deletes the stored refresh token.
void clear_sign_in();
// Drops the cached access token so that the next use renews it.
void forget_access_token();
// GET "/account" into the record, once more after a 401.
base::Result<void> fetch_account(std::string_view relay_url);

// "account", "key", "signedout" or "out".
std::string sign_in_mode(const config::Config& config);
bool has_relay_credential(const config::Config& config);
// The Bearer credential for the relay: the access token, else the Vesk key,
// else "not signed in".
base::Result<std::string> relay_credential(const config::Config& config);

// The expiry of a token that lives "expires_in" seconds from now: a non-negative
// integer, else 3600 s; saturates at the clock's end.
base::MonoTime token_expiry(base::MonoTime now, const base::Json* expires_in);

// Runs fn with the refresh lock held (sign-in and sign-out, so that a refresh
// under way cannot undo them).
template <typename Fn>
auto with_refresh_lock(Fn&& fn) {
  std::lock_guard guard(account_session().refresh_lock);
  return fn();
}
// account_access_token for a caller that holds the refresh lock.
base::Result<std::optional<std::string>> account_access_token_locked(std::string_view relay_url);

namespace testing {
// Replaces the process-wide record's store and empties every field (tests only).
void reset_account_session(CredentialStore store, base::Clock* clock = nullptr);
}  // namespace testing

}  // namespace account
