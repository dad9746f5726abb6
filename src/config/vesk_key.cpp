#include <atomic>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "config/config.h"
#include "credentials/credentials.h"
#include "platform/words.h"

namespace config {

namespace {

constexpr std::string_view kEntry = "veskkey";

// A refusal is logged once until the store keeps a key again; the next save asks
// again.
std::atomic<bool> g_store_refused{false};

}  // namespace

std::string load_vesk_key() {
  auto& session = credentials::account_session();
  {
    std::lock_guard lock(session.lock);
    if (session.vesk_key) return *session.vesk_key;
  }
  // Asked without the lock, which the main loop takes. Only an answer is kept: a
  // store that could not be read is asked again at the next load.
  auto stored = session.store.read(kEntry);
  if (!stored && stored.error() == credentials::StoreMiss::Unreadable) return "";
  std::lock_guard lock(session.lock);
  if (!session.vesk_key) {
    session.vesk_key = stored.value_or("");
    base::add_log_secret(*session.vesk_key);
  }
  return *session.vesk_key;
}

bool store_vesk_key(std::string_view key) {
  base::add_log_secret(key);
  if (load_vesk_key() == key) return true;
  // The main loop never waits for the keyring: the key stays in config.json for now.
  if (credentials::on_keyring_free_thread()) return false;
  auto& session = credentials::account_session();
  auto stored = session.store.set(kEntry, key);
  if (stored) {
    std::lock_guard lock(session.lock);
    session.vesk_key = std::string(key);
    g_store_refused.store(false);
    return true;
  }
  if (!g_store_refused.exchange(true)) {
    base::log_line(fmt::format("{} would not keep the Vesk key ({}); it stays in config.json",
                               platform::words::kSecretStore, stored.error()));
  }
  return false;
}

void clear_vesk_key() {
  auto& session = credentials::account_session();
  {
    std::lock_guard lock(session.lock);
    session.vesk_key = std::string();
  }
  session.store.remove(kEntry);
}

namespace testing {
void forget_store_refusal() { g_store_refused.store(false); }
}  // namespace testing

}  // namespace config
