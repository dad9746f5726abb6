#pragma once
// The renewal of the account tokens over the relay, and the sign-in questions
// asked with the settings at hand. The record itself lives in credentials.

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "credentials/credentials.h"

namespace config {
struct Config;
}

namespace account {

// A usable access token, nothing (not signed in), or an error text.
base::Result<std::optional<std::string>> account_access_token(std::string_view relay_url);
// account_access_token for a caller that holds the refresh lock.
base::Result<std::optional<std::string>> account_access_token_locked(std::string_view relay_url);
// GET "/account" into the record, once more after a 401.
base::Result<void> fetch_account(std::string_view relay_url);
// Hands account_access_token to the credentials record, so the relay client's
// credential can renew a token without calling up into this module.
void install_relay_credential();

// "account", "key", "signedout" or "out".
std::string sign_in_mode(const config::Config& config);
bool has_relay_credential(const config::Config& config);
// The Bearer credential for the relay: the access token, else the Vesk key,
// else "not signed in".
base::Result<std::string> relay_credential(const config::Config& config);

// The expiry of a token that lives "expires_in" seconds from now: a non-negative
// integer, else 3600 s; saturates at the clock's end.
base::MonoTime token_expiry(base::MonoTime now, const base::Json* expires_in);

namespace testing {
// Replaces the process-wide record's store and empties every field, with the
// token renewal installed as start-up installs it (tests only).
void reset_account_session(credentials::CredentialStore store, base::Clock* clock = nullptr);
}  // namespace testing

}  // namespace account
