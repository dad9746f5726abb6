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

std::optional<std::string> usable_token(credentials::AccountSession& s) {
  std::lock_guard lock(s.lock);
  if (s.access_token && s.access_token->second - s.clock->now() > kRenewWithin) return s.access_token->first;
  return std::nullopt;
}

// The relay ended the sign-in: nothing is kept but the mark.
void signed_out_by_relay(credentials::AccountSession& s, const char* log) {
  credentials::clear_sign_in();
  {
    std::lock_guard lock(s.lock);
    s.signed_out = true;
    s.account_record.reset();
  }
  base::log_line(log);
}

// The refresh request may have spent the stored token: check the old access
// token instead of sending the refresh token again.
base::Result<std::optional<std::string>> recover(credentials::AccountSession& s, std::string_view relay_url) {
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
  auto reply = relay_request(relay_url, "GET", "/account", std::nullopt, token);
  if (reply) {
    std::lock_guard lock(s.lock);
    s.account_record = std::move(*reply);
    return token;
  }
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
  auto& s = credentials::account_session();
  if (auto token = usable_token(s)) return token;
  std::lock_guard refreshing(s.refresh_lock);
  return account_access_token_locked(relay_url);
}

base::Result<std::optional<std::string>> account_access_token_locked(std::string_view relay_url) {
  auto& s = credentials::account_session();
  if (auto token = usable_token(s)) return token;
  auto refresh = credentials::load_refresh_token();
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
    credentials::store_refresh_token(*next);
    base::MonoTime expiry = token_expiry(s.clock->now(), base::json_member(*reply, "expires_in"));
    std::lock_guard lock(s.lock);
    base::add_log_secret(*access);
    s.access_token.emplace(*access, expiry);
    s.signed_out = false;
    return access;
  }
  const RelayError& error = reply.error();
  if (error.status == 401) {
    signed_out_by_relay(s, "this PC was signed out by the server");
    return std::nullopt;
  }
  if (error.status == 0 && error.maybe_delivered) {
    {
      std::lock_guard lock(s.lock);
      s.refresh_lost = true;
    }
    base::log_line("a refresh got no answer after it was sent; the old refresh token will not be replayed");
  }
  return base::fail(relay_error_text(error));
}

base::Result<void> fetch_account(std::string_view relay_url) {
  auto& s = credentials::account_session();
  for (int attempt = 0;; ++attempt) {
    auto token = TRY(account_access_token(relay_url));
    if (!token) return {};
    auto reply = relay_request(relay_url, "GET", "/account", std::nullopt, token);
    if (reply) {
      std::lock_guard lock(s.lock);
      s.account_record = std::move(*reply);
      return {};
    }
    if (reply.error().status == 401 && attempt == 0) {
      credentials::forget_access_token();
      continue;
    }
    return base::fail(relay_error_text(reply.error()));
  }
}

void install_relay_credential() { credentials::install_access_token_source(account_access_token); }

std::string sign_in_mode(const config::Config& config) { return credentials::sign_in_mode(config.account_token); }

bool has_relay_credential(const config::Config& config) {
  return credentials::has_relay_credential(config.account_token);
}

base::Result<std::string> relay_credential(const config::Config& config) {
  return credentials::relay_credential(config.relay_url, config.account_token);
}

namespace testing {
void reset_account_session(credentials::CredentialStore store, base::Clock* clock) {
  credentials::testing::reset_account_session(std::move(store), clock);
  install_relay_credential();
}
}  // namespace testing

}  // namespace account
