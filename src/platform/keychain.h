#pragma once
// The keychain of the desktop: generic secrets by service and account name.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

enum class KeychainMiss { NotFound, Unreadable };

struct KeychainReadError {
  KeychainMiss kind = KeychainMiss::NotFound;
  std::string message;  // why it could not be read; empty for NotFound
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The secret stored for (service, account).
  virtual std::expected<std::string, KeychainReadError> get(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its secret; the error is the keychain's own text.
  virtual base::Result<void> set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removes the item; a missing item is not an error.
  virtual base::Result<void> remove(std::string_view service, std::string_view account) = 0;
  // Ends every call in flight on other threads with an error (a caller stopped
  // waiting for it); later calls are not affected.
  virtual void cancel_calls() {}
};

// The Secret Service of the session bus (libsecret).
std::shared_ptr<Keychain> secret_service_keychain();

}  // namespace platform
