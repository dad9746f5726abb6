#include "credentials/credential_store.h"

#include <cstdlib>

#include "base/unicode.h"
#include "platform/keychain.h"

namespace credentials {

std::string credential_service_name(const char* env_value) {
  if (!env_value) return "Orvel";
  std::string_view value(env_value);
  if (!base::is_valid_utf8(value) || base::trim(value).empty()) return "Orvel";
  return std::string(value);
}

CredentialStore CredentialStore::from_environment() {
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

std::expected<std::string, StoreMiss> CredentialStore::read(std::string_view name) const {
  if (kind_ == StoreKind::Memory) {
    std::lock_guard lock(memory_->mutex);
    auto it = memory_->entries.find(name);
    if (it == memory_->entries.end()) return std::unexpected(StoreMiss::NotFound);
    return it->second;
  }
  auto secret = keychain_->get(service_, name);
  if (secret) return std::move(*secret);
  if (secret.error().kind == platform::KeychainMiss::NotFound) return std::unexpected(StoreMiss::NotFound);
  return std::unexpected(StoreMiss::Unreadable);
}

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
  return keychain_->set(service_, name, text);
}

void CredentialStore::remove(std::string_view name) { (void)try_remove(name); }

base::Result<void> CredentialStore::try_remove(std::string_view name) {
  if (kind_ == StoreKind::Memory) {
    std::lock_guard lock(memory_->mutex);
    if (auto it = memory_->entries.find(name); it != memory_->entries.end()) memory_->entries.erase(it);
    return {};
  }
  return keychain_->remove(service_, name);
}

}  // namespace credentials
