#pragma once
// The named secret store: the desktop keychain, or a map in memory for tests and demos.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace platform {
class Keychain;
}

namespace credentials {

enum class StoreKind { Keychain, Memory };

// Why an entry gave no value: it does not exist, or the store could not be read.
enum class StoreMiss { NotFound, Unreadable };

class CredentialStore {
 public:
  // The kind the environment asks for: memory when "VESK_CRED_MEMORY" is present,
  // else the keychain under "VESK_CRED_SERVICE" (when not blank) or "Orvel".
  static CredentialStore from_environment();
  static CredentialStore memory();
  static CredentialStore keychain(std::string service, std::shared_ptr<platform::Keychain> backend);

  StoreKind kind() const { return kind_; }
  const std::string& service() const { return service_; }

  // The entry's text, or nothing (missing and unreadable alike).
  std::optional<std::string> get(std::string_view name) const;
  // The same, telling a missing entry from one that could not be read.
  std::expected<std::string, StoreMiss> read(std::string_view name) const;
  [[nodiscard]] base::Result<void> set(std::string_view name, std::string_view text);
  // Removes the entry; every failure, a missing entry included, is ignored.
  void remove(std::string_view name);
  // Removes the entry; a missing entry is success, a store that refused is not.
  [[nodiscard]] base::Result<void> try_remove(std::string_view name);

 private:
  struct MemoryMap {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> entries;
  };

  StoreKind kind_ = StoreKind::Memory;
  std::string service_;
  std::shared_ptr<platform::Keychain> keychain_;
  std::shared_ptr<MemoryMap> memory_;
};

// Each keychain call runs on a thread of its own and is given up after this long
// ("VESK_KEYRING_LIMIT_MS" sets it), when the store answers as one that refused.
std::chrono::milliseconds keyring_time_limit();
// The thread that never asks the keychain (the main loop's): there, reads answer
// Unreadable and writes fail at once, as a refusing store does.
void set_keyring_free_thread(std::thread::id id);
bool on_keyring_free_thread();
namespace testing {
// Forgets a keychain that did not answer, so the next call waits for it again.
void forget_keyring_silence();
}  // namespace testing

// The keychain service name from a "VESK_CRED_SERVICE" value (nullptr when unset).
std::string credential_service_name(const char* env_value);

}  // namespace credentials
