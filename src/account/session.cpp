/*
 * Hands out access tokens for relay requests, renews them with the refresh token, and keeps the
 * process-wide sign-in in step with the credential store. A caller first tries the cached access
 * token; only when that is missing or runs low does it take refresh_lock, look again and post a
 * refresh. Store calls and relay requests run without s.lock, so fields are read and written in
 * short locked blocks around them. refresh_lock comes before s.lock, and a function that takes
 * s.lock itself must not be called with it held, since std::mutex is not recursive.
 */
#include "account/session.h"

#include <fmt/format.h>

#include "account/relay.h"
#include "base/log.h"
#include "config/config.h"

namespace account {
namespace {

using namespace std::chrono_literals;

constexpr auto kRenewWithin = 60s;
constexpr std::uint64_t kDefaultLifetime = 3600;
constexpr const char* kRefreshEntry = "refresh";

// Copies the token out under the lock. It must have more than 60 s left: 61 s passes, exactly 60 s
// does not, so a token issued for a minute or less is renewed at each use.
std::optional<std::string> usable_token(AccountSession& s) {
  std::lock_guard lock(s.lock);
  if (s.access_token && s.access_token->second - s.clock->now() > kRenewWithin) return s.access_token->first;
  return std::nullopt;
}

// The relay ended the sign-in: nothing is kept but the mark.
void signed_out_by_relay(AccountSession& s, const char* log) {
  // Runs before the block below because it takes s.lock itself; calling it inside that block would
  // deadlock.
  clear_sign_in();
  {
    std::lock_guard lock(s.lock);
    s.signed_out = true;
    s.account_record.reset();
  }
  base::log_line(log);
}

// The refresh request may have spent the stored token: check the old access
// token instead of sending the refresh token again.
base::Result<std::optional<std::string>> recover(AccountSession& s, std::string_view relay_url) {
  constexpr const char* kLost = "the sign-in may have been lost after a timed-out refresh; showing the sign-in sheet";
  std::optional<std::string> token;
  {
    std::lock_guard lock(s.lock);
    if (s.access_token) token = s.access_token->first;
  }
  if (!token) {
    signed_out_by_relay(s, kLost);
    return std::nullopt;
  }
  // The old access token may be within its last minute or past its expiry; the relay's answer
  // decides, not the local clock.
  auto reply = relay_request(relay_url, "GET", "/account", std::nullopt, token);
  if (reply) {
    // refresh_lost stays set here, so once the cached token has run low later calls come back to
    // this check and do not send the refresh token again.
    std::lock_guard lock(s.lock);
    s.account_record = std::move(*reply);
    return token;
  }
  // Status 0 means no answer came, which proves nothing about the sign-in: the tokens and
  // refresh_lost stay, and the next call checks again.
  if (reply.error().status == 0) return base::fail(relay_error_text(reply.error()));
  signed_out_by_relay(s, kLost);
  return std::nullopt;
}

// Gives none for a reply that is not an object or lacks the key, so callers can test both tokens
// before changing any state.
std::optional<std::string> text_member(const base::Json& reply, std::string_view key) {
  if (!reply.is_object()) return std::nullopt;
  const base::Json* v = base::json_member(reply, key);
  return v ? base::json_string(*v) : std::nullopt;
}

}  // namespace

AccountSession& init_account_session() {
  // Created once, with the store the environment names at that moment; never destroyed.
  static AccountSession* session = new AccountSession(CredentialStore::from_environment());
  return *session;
}

base::MonoTime token_expiry(base::MonoTime now, const base::Json* expires_in) {
  std::uint64_t seconds = kDefaultLifetime;
  if (expires_in)
    if (auto whole = base::json_uint(*expires_in)) seconds = *whole;
  // Compares in whole seconds before adding, so the sum cannot overflow. With 1000 s of room, a
  // lifetime of 999 is added to now, while 1000 gives the clock's maximum. room is tested for
  // being positive first, because a negative count would turn huge in the unsigned cast.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(base::MonoTime::max() - now).count();
  if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return base::MonoTime::max();
  return now + std::chrono::seconds(seconds);
}

base::Result<std::optional<std::string>> account_access_token(std::string_view relay_url) {
  auto& s = account_session();
  if (auto token = usable_token(s)) return token;
  // Callers that find no usable token queue here, so one refresh runs at a time and the refresh
  // token is not sent twice in parallel.
  std::lock_guard refreshing(s.refresh_lock);
  return account_access_token_locked(relay_url);
}

base::Result<std::optional<std::string>> account_access_token_locked(std::string_view relay_url) {
  auto& s = account_session();
  // Looks again now that the lock is held: a caller that waited finds the token the previous
  // holder fetched and sends no second request.
  if (auto token = usable_token(s)) return token;
  auto refresh = load_refresh_token();
  if (!refresh) return std::nullopt;
  bool lost = false;
  {
    std::lock_guard lock(s.lock);
    lost = s.refresh_lost;
  }
  if (lost) return recover(s, relay_url);

  auto reply = relay_request(relay_url, "POST", "/auth/refresh", base::Json{{"refresh_token", *refresh}});
  if (reply) {
    auto access = text_member(*reply, "access_token");
    auto next = text_member(*reply, "refresh_token");
    if (!access || !next) return base::fail("relay sent no tokens");
    // The new refresh token replaces the old one before the access token is published. It must
    // stay above the guard below, since store_refresh_token locks s.lock itself.
    store_refresh_token(*next);
    base::MonoTime expiry = token_expiry(s.clock->now(), base::json_member(*reply, "expires_in"));
    std::lock_guard lock(s.lock);
    s.access_token.emplace(*access, expiry);
    s.signed_out = false;
    return access;
  }
  const RelayError& error = reply.error();
  if (error.status == 401) {
    signed_out_by_relay(s, "this PC was signed out by the server");
    return std::nullopt;
  }
  // Without an answer the relay may still have received the request and spent the token, so the
  // next call goes to recover. If the request surely never left, the flag stays clear and the same
  // token can be sent later.
  if (error.status == 0 && error.maybe_delivered) {
    {
      std::lock_guard lock(s.lock);
      s.refresh_lost = true;
    }
    base::log_line("a refresh got no answer after it was sent; the old refresh token will not be replayed");
  }
  return base::fail(relay_error_text(error));
}

std::optional<std::string> load_refresh_token() {
  auto& s = account_session();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(s.lock);
    if (s.refresh_token) return s.refresh_token;
    // An entry known to be absent or dead is not read again. An unset refresh_in_store is not
    // equal to false, so an unknown state goes on to the store.
    if (s.stored_refresh_dead || s.refresh_in_store == false) return std::nullopt;
    generation = s.store_generation;
  }
  auto stored = s.store.read(kRefreshEntry);
  // The finding is kept only if no store or clear came in during the read. Failures other than
  // NotFound say nothing about the entry, so refresh_in_store stays as it was and a later call may
  // ask again.
  std::lock_guard lock(s.lock);
  if (s.store_generation == generation && (stored || stored.error() == StoreMiss::NotFound))
    s.refresh_in_store = stored.has_value();
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

void store_refresh_token(const std::string& token) {
  auto& s = account_session();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(s.lock);
    s.refresh_token = token;
    s.stored_refresh_dead = false;
    // Numbers this write. If another store or clear follows while the keyring is busy, the numbers
    // differ and this call leaves the newer state alone.
    generation = ++s.store_generation;
  }
  auto saved = s.store.set(kRefreshEntry, token);
  if (saved) {
    std::lock_guard lock(s.lock);
    if (s.store_generation == generation) s.refresh_in_store = true;
    return;
  }
  base::log_line(fmt::format("the keyring would not save the sign-in ({}); it lasts until Orvel closes", saved.error()));
  // The entry still holds the token just spent; it must not outlive this process.
  auto removed = s.store.try_remove(kRefreshEntry);
  std::lock_guard lock(s.lock);
  if (s.store_generation != generation) return;
  // After a failed delete the entry's presence is unknown, so the field is emptied and
  // stored_refresh_dead keeps load_refresh_token from using what may be left there.
  s.refresh_in_store = removed ? std::optional<bool>(false) : std::nullopt;
  if (!removed) s.stored_refresh_dead = true;
}

void clear_sign_in() {
  auto& s = account_session();
  std::uint64_t generation = 0;
  {
    // Memory is emptied before the slow delete, so other threads stop seeing the tokens at once,
    // whatever the keyring answers.
    std::lock_guard lock(s.lock);
    s.refresh_token.reset();
    s.access_token.reset();
    s.refresh_lost = false;
    generation = ++s.store_generation;
  }
  auto removed = s.store.try_remove(kRefreshEntry);
  {
    std::lock_guard lock(s.lock);
    if (s.store_generation != generation) return;
    s.refresh_in_store = removed ? std::optional<bool>(false) : std::nullopt;
    if (!removed) s.stored_refresh_dead = true;
  }
  if (!removed)
    base::log_line(fmt::format("the keyring would not delete the sign-in ({}); signed out until Orvel closes",
                               removed.error()));
}

void forget_access_token() {
  auto& s = account_session();
  std::lock_guard lock(s.lock);
  s.access_token.reset();
}

base::Result<void> fetch_account(std::string_view relay_url) {
  auto& s = account_session();
  // At most two rounds. A 401 on the first drops the cached token, which makes
  // account_access_token renew it; a second 401 is returned as an error.
  for (int attempt = 0;; ++attempt) {
    auto token = TRY(account_access_token(relay_url));
    // Not being signed in counts as success and sends no request.
    if (!token) return {};
    auto reply = relay_request(relay_url, "GET", "/account", std::nullopt, token);
    if (reply) {
      std::lock_guard lock(s.lock);
      s.account_record = std::move(*reply);
      return {};
    }
    if (reply.error().status == 401 && attempt == 0) {
      forget_access_token();
      continue;
    }
    return base::fail(relay_error_text(reply.error()));
  }
}

std::string sign_in_mode(const config::Config& config) {
  auto& s = account_session();
  bool known = false;
  {
    // Answers from memory where it can. The store is read only when no refresh token is in memory,
    // the entry is not dead and its presence is still unknown; that read happens after the lock is
    // released, as load_refresh_token takes it again.
    std::lock_guard lock(s.lock);
    if (s.refresh_token) return "account";
    if (s.stored_refresh_dead) {
      known = true;
    } else if (s.refresh_in_store) {
      if (*s.refresh_in_store) return "account";
      known = true;
    }
  }
  if (!known && load_refresh_token()) return "account";
  if (!config.account_token.empty()) return "key";
  std::lock_guard lock(s.lock);
  return s.signed_out ? "signedout" : "out";
}

bool has_relay_credential(const config::Config& config) {
  return sign_in_mode(config) == "account" || !config.account_token.empty();
}

base::Result<std::string> relay_credential(const config::Config& config) {
  auto token = account_access_token(config.relay_url);
  if (!token) return base::fail(token.error());
  // The configured key is used only when there is no sign-in. A failed refresh has already
  // returned its error above and does not fall back to the key.
  if (*token) return std::move(**token);
  if (!config.account_token.empty()) return config.account_token;
  return base::fail("not signed in");
}

namespace testing {

void reset_account_session(CredentialStore store, base::Clock* clock) {
  auto& session = init_account_session();
  // Takes both locks, so no refresh is under way while the record is replaced.
  std::scoped_lock lock(session.refresh_lock, session.lock);
  session.store = std::move(store);
  session.access_token.reset();
  session.refresh_token.reset();
  session.device_id.reset();
  session.vesk_key.reset();
  session.account_record.reset();
  session.signed_out = false;
  session.refresh_lost = false;
  session.accounts = 2;
  session.refresh_in_store.reset();
  session.stored_refresh_dead = false;
  // Raised, not set back to zero, so a store call begun before the reset cannot match the new
  // number and write its outcome into the fresh record.
  ++session.store_generation;
  session.clock = clock ? clock : &base::system_clock();
}

}  // namespace testing

}  // namespace account
