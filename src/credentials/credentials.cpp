#include "credentials/credentials.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/background.h"
#include "base/log.h"
#include "base/once_slot.h"

namespace credentials {
namespace {

constexpr const char* kRefreshEntry = "refresh";

base::OnceSlot<AccessTokenSource>& token_source() {
  static base::OnceSlot<AccessTokenSource> slot;
  return slot;
}

// The main loop asks no keyring: where it needs the stored sign-in, a background
// read (at most one at a time, one a second) brings it, for its next look.
std::atomic<bool> recheck_running{false};
std::atomic<std::int64_t> last_recheck_ms{0};

void recheck_refresh_entry_later() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  if (now - last_recheck_ms.load() < 1000 || recheck_running.exchange(true)) return;
  last_recheck_ms.store(now);
  base::start_background([] {
    auto& s = account_session();
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(s.lock);
      generation = s.store_generation;
    }
    auto stored = s.store.read(kRefreshEntry);
    {
      std::lock_guard lock(s.lock);
      if (s.store_generation == generation && !s.stored_refresh_dead &&
          (stored || stored.error() == StoreMiss::NotFound))
        s.refresh_in_store = stored.has_value();
    }
    recheck_running.store(false);
  });
}

}  // namespace

AccountSession& init_account_session() {
  // Created once, with the store the environment names at that moment; never destroyed.
  static AccountSession* session = new AccountSession(CredentialStore::from_environment());
  return *session;
}

std::optional<std::string> load_refresh_token() {
  auto& s = account_session();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(s.lock);
    if (s.refresh_token) return s.refresh_token;
    if (s.stored_refresh_dead || s.refresh_in_store == false) return std::nullopt;
    generation = s.store_generation;
  }
  auto stored = s.store.read(kRefreshEntry);
  if (stored) base::add_log_secret(*stored);
  std::lock_guard lock(s.lock);
  if (s.store_generation == generation && (stored || stored.error() == StoreMiss::NotFound))
    s.refresh_in_store = stored.has_value();
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

void store_refresh_token(const std::string& token) {
  base::add_log_secret(token);
  auto& s = account_session();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(s.lock);
    s.refresh_token = token;
    s.stored_refresh_dead = false;
    generation = ++s.store_generation;
  }
  auto saved = s.store.set(kRefreshEntry, token);
  if (saved) {
    std::lock_guard lock(s.lock);
    if (s.store_generation == generation) s.refresh_in_store = true;
    return;
  }
  base::log_line(
      fmt::format("the keyring would not save the sign-in ({}); it lasts until Orvel closes", saved.error()));
  // The entry still holds the token just spent; it must not outlive this process.
  auto removed = s.store.try_remove(kRefreshEntry);
  std::lock_guard lock(s.lock);
  if (s.store_generation != generation) return;
  s.refresh_in_store = removed ? std::optional<bool>(false) : std::nullopt;
  if (!removed) s.stored_refresh_dead = true;
}

void clear_sign_in() {
  auto& s = account_session();
  std::uint64_t generation = 0;
  {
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
    base::log_line(
        fmt::format("the keyring would not delete the sign-in ({}); signed out until Orvel closes", removed.error()));
}

void forget_access_token() {
  auto& s = account_session();
  std::lock_guard lock(s.lock);
  s.access_token.reset();
}

std::string sign_in_mode(std::string_view own_key) {
  auto& s = account_session();
  bool known = false;
  {
    std::lock_guard lock(s.lock);
    if (s.refresh_token) return "account";
    if (s.stored_refresh_dead) {
      known = true;
    } else if (s.refresh_in_store) {
      if (*s.refresh_in_store) return "account";
      known = true;
    }
  }
  if (on_keyring_free_thread()) {
    // A sign-in made by another process (or a store that could not be read yet)
    // shows at the next look.
    recheck_refresh_entry_later();
  } else if (!known && load_refresh_token()) {
    return "account";
  }
  if (!own_key.empty()) return "key";
  std::lock_guard lock(s.lock);
  return s.signed_out ? "signedout" : "out";
}

bool is_not_signed_in_error(std::string_view error) {
  return error == kNotSignedIn || (error.size() > kNotSignedIn.size() + 2 && error.ends_with(kNotSignedIn) &&
                                   error.substr(0, error.size() - kNotSignedIn.size()).ends_with(": "));
}

bool has_relay_credential(std::string_view own_key) { return sign_in_mode(own_key) == "account" || !own_key.empty(); }

base::Result<std::string> relay_credential(std::string_view relay_url, std::string_view own_key) {
  auto token = access_token(relay_url);
  if (!token) return base::fail(token.error());
  if (*token) return std::move(**token);
  if (!own_key.empty()) return std::string(own_key);
  return base::fail(std::string(kNotSignedIn));
}

void install_access_token_source(AccessTokenSource source) { token_source().set(std::move(source)); }

base::Result<std::optional<std::string>> access_token(std::string_view relay_url) {
  const AccessTokenSource* source = token_source().get();
  if (source == nullptr) return std::nullopt;
  return (*source)(relay_url);
}

namespace testing {

void reset_account_session(CredentialStore store, base::Clock* clock) {
  auto& session = init_account_session();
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
  ++session.store_generation;
  session.clock = clock ? clock : &base::system_clock();
}

}  // namespace testing

}  // namespace credentials
