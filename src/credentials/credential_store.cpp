/*
 * Keeps named secrets either in a map in memory or in the platform keychain, behind one read, set
 * and remove interface. Keychain calls run on a background thread through ask_in_time, so a caller
 * waits no longer than the time limit. A call that times out starts a quiet period, shared by all
 * stores of the process, in which further calls fail at once. The thread registered with
 * set_keyring_free_thread is turned away before a keychain call starts; the memory store serves it
 * as usual.
 */
#include "credentials/credential_store.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "base/background.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/keychain.h"
#include "platform/words.h"

namespace credentials {

namespace {

constexpr std::chrono::milliseconds kDefaultLimit{3000};
constexpr const char* kNotHere = "the keyring is not asked on the main thread";

std::mutex free_thread_mutex;
std::thread::id free_thread;
// Logged once until the keychain answers again.
std::atomic<bool> told_no_answer{false};
// After a call that did not answer, the calls of the next half minute do not wait
// for it again: they answer at once as a refusing store.
constexpr std::chrono::seconds kQuietAfterNoAnswer{30};
// A steady clock keeps the quiet period right when the wall clock is changed.
std::atomic<std::int64_t> no_answer_at{0};  // steady clock, ms; 0: none

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The call on a background thread, waited for up to the limit; nothing when it
// did not answer in time (its call is then cancelled, and ends on its own).
template <typename T>
std::optional<T> ask_in_time(const std::shared_ptr<platform::Keychain>& keychain, std::function<T()> call) {
  // Shared by the waiter and the background thread, because either may finish first: after a
  // time-out the late thread still needs a live mutex and a place for its value.
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;
  };
  // With a time-out recorded at 10000 ms, a call at 39999 gets nothing at once, and one at 40000
  // asks the keychain again.
  if (const auto at = no_answer_at.load(); at != 0) {
    if (steady_ms() - at < std::chrono::milliseconds(kQuietAfterNoAnswer).count()) return std::nullopt;
  }
  auto answer = std::make_shared<Answer>();
  base::start_background([answer, keychain, call = std::move(call)] {
    // The call runs before the mutex is taken. Were it held meanwhile, the waiter could not
    // reacquire it at the deadline and would be stuck for as long as the keychain is.
    T value = call();
    {
      std::lock_guard lock(answer->mutex);
      answer->value.emplace(std::move(value));
    }
    answer->done.notify_all();
  });
  const auto limit = keyring_time_limit();
  std::unique_lock lock(answer->mutex);
  // The predicate covers spurious wake-ups and an answer stored before the wait began, whose
  // notification nobody would hear.
  if (answer->done.wait_for(lock, limit, [&] { return answer->value.has_value(); })) {
    told_no_answer.store(false);
    return std::move(answer->value);
  }
  // Released first, so that a late answer can be stored while the cancelling and logging go on.
  lock.unlock();
  no_answer_at.store(steady_ms());
  keychain->cancel_calls();
  if (!told_no_answer.exchange(true)) {
    base::log_line(fmt::format("{} did not answer within {} ms; Orvel goes on without it",
                               platform::words::kSecretStore, limit.count()));
  }
  return std::nullopt;
}

}  // namespace

// The variable is read at every call. It must be a whole number from 1 to 600000: "250" gives 250
// ms, while "250ms", "0" and "600001" all give the default of 3000.
std::chrono::milliseconds keyring_time_limit() {
  if (const char* text = std::getenv("VESK_KEYRING_LIMIT_MS")) {
    char* end = nullptr;
    long ms = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && ms > 0 && ms <= 600000) return std::chrono::milliseconds(ms);
  }
  return kDefaultLimit;
}

void set_keyring_free_thread(std::thread::id id) {
  std::lock_guard lock(free_thread_mutex);
  free_thread = id;
}

namespace testing {
void forget_keyring_silence() {
  no_answer_at.store(0);
  told_no_answer.store(false);
}
}  // namespace testing

// A default-constructed id means that no thread is registered, so setting one lifts the
// restriction.
bool on_keyring_free_thread() {
  std::lock_guard lock(free_thread_mutex);
  return free_thread != std::thread::id() && free_thread == std::this_thread::get_id();
}

// The value is trimmed only to test for blankness; one that passes is used as written, outer
// spaces included.
std::string credential_service_name(const char* env_value) {
  if (!env_value) return "Orvel";
  std::string_view value(env_value);
  if (!base::is_valid_utf8(value) || base::trim(value).empty()) return "Orvel";
  return std::string(value);
}

CredentialStore CredentialStore::from_environment() {
  // The variable's presence alone selects the memory store, even when it is empty.
  if (std::getenv("VESK_CRED_MEMORY")) return memory();
  return keychain(credential_service_name(std::getenv("VESK_CRED_SERVICE")), platform::secret_service_keychain());
}

CredentialStore CredentialStore::memory() {
  CredentialStore store;
  store.kind_ = StoreKind::Memory;
  store.memory_ = std::make_shared<MemoryMap>();
  return store;
}

CredentialStore CredentialStore::keychain(std::string service, std::shared_ptr<platform::Keychain> backend) {
  CredentialStore store;
  store.kind_ = StoreKind::Keychain;
  store.service_ = std::move(service);
  store.keychain_ = std::move(backend);
  return store;
}

// NotFound means that the store answered and has no such entry. Unreadable covers a refusal, a
// time-out and the keyring-free thread, so callers must not take it for an absent secret.
std::expected<std::string, StoreMiss> CredentialStore::read(std::string_view name) const {
  if (kind_ == StoreKind::Memory) {
    std::lock_guard lock(memory_->mutex);
    auto it = memory_->entries.find(name);
    if (it == memory_->entries.end()) return std::unexpected(StoreMiss::NotFound);
    return it->second;
  }
  if (on_keyring_free_thread()) return std::unexpected(StoreMiss::Unreadable);
  using Read = std::expected<std::string, platform::KeychainReadError>;
  // The lambda owns copies of everything it uses, since it may outlive both this call and the text
  // that name points to.
  auto secret = ask_in_time<Read>(keychain_, [keychain = keychain_, service = service_, entry = std::string(name)] {
    return keychain->get(service, entry);
  });
  // The outer optional is empty when no answer came in time; the expected inside it carries the
  // keychain's own result.
  if (!secret) return std::unexpected(StoreMiss::Unreadable);
  if (*secret) return std::move(**secret);
  if (secret->error().kind == platform::KeychainMiss::NotFound) return std::unexpected(StoreMiss::NotFound);
  return std::unexpected(StoreMiss::Unreadable);
}

// Both kinds of miss become nullopt; use read where the difference matters.
std::optional<std::string> CredentialStore::get(std::string_view name) const {
  auto value = read(name);
  if (!value) return std::nullopt;
  return std::move(*value);
}

base::Result<void> CredentialStore::set(std::string_view name, std::string_view text) {
  if (kind_ == StoreKind::Memory) {
    std::lock_guard lock(memory_->mutex);
    memory_->entries.insert_or_assign(std::string(name), std::string(text));
    return {};
  }
  if (on_keyring_free_thread()) return base::fail(kNotHere);
  auto stored = ask_in_time<base::Result<void>>(
      keychain_, [keychain = keychain_, service = service_, entry = std::string(name), secret = std::string(text)] {
        return keychain->set(service, entry, secret);
      });
  // A time-out does not prove that nothing was written, as the background call may still finish.
  if (!stored) return base::fail("{} did not answer in time", platform::words::kSecretStore);
  return std::move(*stored);
}

// For callers that can do nothing about a failure; try_remove reports it.
void CredentialStore::remove(std::string_view name) { (void)try_remove(name); }

base::Result<void> CredentialStore::try_remove(std::string_view name) {
  if (kind_ == StoreKind::Memory) {
    std::lock_guard lock(memory_->mutex);
    // Removing an absent entry from the memory store counts as success.
    if (auto it = memory_->entries.find(name); it != memory_->entries.end()) memory_->entries.erase(it);
    return {};
  }
  if (on_keyring_free_thread()) return base::fail(kNotHere);
  auto removed =
      ask_in_time<base::Result<void>>(keychain_, [keychain = keychain_, service = service_, entry = std::string(name)] {
        return keychain->remove(service, entry);
      });
  if (!removed) return base::fail("{} did not answer in time", platform::words::kSecretStore);
  return std::move(*removed);
}

}  // namespace credentials
