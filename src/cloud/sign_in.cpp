/*
 * Answers sign-in questions from an installed SignInAnswers record when there is one, and
 * otherwise from the credentials module, which gets only the settings fields it needs. The choice
 * is made afresh on every call.
 */
#include "cloud/sign_in.h"

#include <mutex>

#include "config/config.h"
#include "credentials/credentials.h"

namespace cloud {
namespace {

std::mutex answers_mutex;
std::optional<SignInAnswers> answers;

// Returns a copy, so the callbacks run with the mutex released and may themselves replace the
// answers. Calling a function left empty in the record throws.
std::optional<SignInAnswers> current() {
  std::lock_guard lock(answers_mutex);
  return answers;
}

}  // namespace

std::string sign_in_mode(const config::Config& settings) {
  if (auto a = current()) return a->mode(settings);
  return credentials::sign_in_mode(settings.account_token);
}

base::Result<std::string> relay_credential(const config::Config& settings) {
  if (auto a = current()) return a->credential(settings);
  return credentials::relay_credential(settings.relay_url, settings.account_token);
}

bool has_relay_credential(const config::Config& settings) {
  if (auto a = current()) return a->has_credential(settings);
  return credentials::has_relay_credential(settings.account_token);
}

void forget_access_token() {
  if (auto a = current()) return a->forget_access_token();
  credentials::forget_access_token();
}

namespace testing {
void set_sign_in_answers(std::optional<SignInAnswers> a) {
  std::lock_guard lock(answers_mutex);
  answers = std::move(a);
}
}  // namespace testing

}  // namespace cloud
