/*
 * Forwards each sign-in question to the replacement answers when some are set, otherwise to the
 * account module; current() picks between them afresh on every call.
 */
#include "cloud/sign_in.h"

#include <mutex>

#include "account/session.h"

namespace cloud {
namespace {

std::mutex answers_mutex;
std::optional<SignInAnswers> answers;

// Returns a copy, so the mutex is free again before a caller runs an answer; an answer may itself
// call set_sign_in_answers without deadlock.
std::optional<SignInAnswers> current() {
  std::lock_guard lock(answers_mutex);
  return answers;
}

}  // namespace

std::string sign_in_mode(const config::Config& settings) {
  if (auto a = current()) return a->mode(settings);
  return account::sign_in_mode(settings);
}

base::Result<std::string> relay_credential(const config::Config& settings) {
  if (auto a = current()) return a->credential(settings);
  return account::relay_credential(settings);
}

bool has_relay_credential(const config::Config& settings) {
  if (auto a = current()) return a->has_credential(settings);
  return account::has_relay_credential(settings);
}

void forget_access_token() {
  if (auto a = current()) return a->forget_access_token();
  account::forget_access_token();
}

namespace testing {
void set_sign_in_answers(std::optional<SignInAnswers> a) {
  std::lock_guard lock(answers_mutex);
  answers = std::move(a);
}
}  // namespace testing

}  // namespace cloud
