#pragma once
// The process-wide sign-in record: the credential store, the own key's slot, the
// access and refresh tokens. Below the settings and the relay client, which both
// read it; the account module fills it and renews its tokens.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "credentials/credential_store.h"

namespace credentials {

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

// The in-memory refresh token, else the store's entry.
std::optional<std::string> load_refresh_token();
void store_refresh_token(const std::string& token);
// Empties the tokens and deletes the stored refresh token.
void clear_sign_in();
// Drops the cached access token so that the next use renews it.
void forget_access_token();

// "account", "key", "signedout" or "out"; `own_key` is the Vesk key setting.
std::string sign_in_mode(std::string_view own_key);
bool has_relay_credential(std::string_view own_key);
// The error of a relay call made with no credential at all, alone or after the
// callers' "what: " prefixes.
inline constexpr std::string_view kNotSignedIn = "not signed in";
bool is_not_signed_in_error(std::string_view error);
// The Bearer credential for the relay: the access token, else the own key, else
// "not signed in".
base::Result<std::string> relay_credential(std::string_view relay_url, std::string_view own_key);

// A usable access token (renewed over the network when due), nothing (not signed
// in), or an error text. The account module installs it at start-up; until then
// there is no account token.
using AccessTokenSource = std::function<base::Result<std::optional<std::string>>(std::string_view relay_url)>;
void install_access_token_source(AccessTokenSource source);
base::Result<std::optional<std::string>> access_token(std::string_view relay_url);

// Runs fn with the refresh lock held (sign-in and sign-out, so that a refresh
// under way cannot undo them).
template <typename Fn>
auto with_refresh_lock(Fn&& fn) {
  std::lock_guard guard(account_session().refresh_lock);
  return fn();
}

namespace testing {
// Replaces the process-wide record's store and empties every field (tests only).
void reset_account_session(CredentialStore store, base::Clock* clock = nullptr);
}  // namespace testing

}  // namespace credentials
