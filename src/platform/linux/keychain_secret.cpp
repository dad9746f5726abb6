#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/unicode.h"
#include "platform/keychain.h"

namespace platform {

namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "org.orvel.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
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
  // The cancellable of every call in flight, so that cancel_calls reaches them.
  std::mutex mutex_;
  std::set<GCancellable*> in_flight_;

  struct Call {
    SecretServiceKeychain& owner;
    GCancellable* cancellable = g_cancellable_new();
    explicit Call(SecretServiceKeychain& o) : owner(o) {
      std::lock_guard lock(owner.mutex_);
      owner.in_flight_.insert(cancellable);
    }
    ~Call() {
      {
        std::lock_guard lock(owner.mutex_);
        owner.in_flight_.erase(cancellable);
      }
      g_object_unref(cancellable);
    }
  };

 public:
  void cancel_calls() override {
    std::lock_guard lock(mutex_);
    for (GCancellable* c : in_flight_) g_cancellable_cancel(c);
  }

  std::expected<std::string, KeychainReadError> get(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* raw = nullptr;
    Call call(*this);
    PasswordPtr secret(secret_password_lookup_sync(credential_schema(), call.cancellable, &raw, "service", s.c_str(),
                                                   "account", a.c_str(), nullptr));
    ErrorPtr error(raw);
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
    Call call(*this);
    gboolean ok =
        secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                   call.cancellable, &raw, "service", s.c_str(), "account", a.c_str(), nullptr);
    ErrorPtr error(raw);
    if (!ok || error) return base::fail(describe(error.get(), "the keyring did not store the secret"));
    return {};
  }

  base::Result<void> remove(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* raw = nullptr;
    Call call(*this);
    secret_password_clear_sync(credential_schema(), call.cancellable, &raw, "service", s.c_str(), "account", a.c_str(),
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
