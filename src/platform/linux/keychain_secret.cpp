/*
 * Keeps secrets in the desktop's keyring through libsecret, each found by its service and account.
 * The calls are synchronous and block until the keyring answers. Each one collects a GError and
 * hands it to an owning pointer before any return, then turns it into the result's error text.
 */
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "base/unicode.h"
#include "platform/keychain.h"

namespace platform {

namespace {

// The schema is static because libsecret receives its address. With SECRET_SCHEMA_NONE the schema
// name takes part in the match too, so renaming it would leave stored secrets unfound.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "org.orvel.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

// Takes the fallback when there is no error or its message is empty.
std::string describe(const GError* error, std::string_view fallback) {
  if (error && error->message && *error->message) return error->message;
  return std::string(fallback);
}

class SecretServiceKeychain final : public Keychain {
 public:
  std::expected<std::string, KeychainReadError> get(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* raw = nullptr;
    PasswordPtr secret(secret_password_lookup_sync(credential_schema(), nullptr, &raw, "service", s.c_str(),
                                                   "account", a.c_str(), nullptr));
    ErrorPtr error(raw);
    // The error is tested first: libsecret returns null both on failure and when nothing matches,
    // and only the error tells Unreadable from NotFound.
    if (error) return std::unexpected(KeychainReadError{KeychainMiss::Unreadable, describe(error.get(), "")});
    if (!secret) return std::unexpected(KeychainReadError{KeychainMiss::NotFound, {}});
    std::string text(secret.get());
    if (!base::is_valid_utf8(text)) {
      return std::unexpected(KeychainReadError{KeychainMiss::Unreadable, "the secret is not UTF-8 text"});
    }
    return text;
  }

  base::Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
    std::string s(service), a(account), value(secret);
    std::string label = "Orvel " + a;
    GError* raw = nullptr;
    // An item with the same service and account is replaced. The label is for display and takes no
    // part in lookups. The null after the attributes ends the variable argument list.
    gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             value.c_str(), nullptr, &raw, "service", s.c_str(), "account",
                                             a.c_str(), nullptr);
    ErrorPtr error(raw);
    if (!ok || error) return base::fail(describe(error.get(), "the keyring did not store the secret"));
    return {};
  }

  base::Result<void> remove(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* raw = nullptr;
    // The returned flag is ignored: it is also false when nothing matched, so removing an absent
    // secret succeeds.
    secret_password_clear_sync(credential_schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(),
                               nullptr);
    ErrorPtr error(raw);
    if (error) return base::fail(describe(error.get(), "the keyring did not remove the secret"));
    return {};
  }
};

}  // namespace

std::shared_ptr<Keychain> secret_service_keychain() {
  // One instance for the process, made on the first call and shared by all callers.
  static auto keychain = std::make_shared<SecretServiceKeychain>();
  return keychain;
}

}  // namespace platform
