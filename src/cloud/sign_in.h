#pragma once
// What the relay client and the stream session ask of the sign-in. The credentials
// record answers, with the token renewal the account module installs; tests may
// put their own answers in place (an account sign-in
// needs the relay's account paths, which these tests do not drive).

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace config {
struct Config;
}

namespace cloud {

struct SignInAnswers {
  std::function<std::string(const config::Config&)> mode;
  std::function<base::Result<std::string>(const config::Config&)> credential;
  std::function<bool(const config::Config&)> has_credential;
  std::function<void()> forget_access_token;
};

std::string sign_in_mode(const config::Config& settings);
base::Result<std::string> relay_credential(const config::Config& settings);
bool has_relay_credential(const config::Config& settings);
void forget_access_token();

namespace testing {
// Replaces the answers until reset with nullopt.
void set_sign_in_answers(std::optional<SignInAnswers> answers);
}  // namespace testing

}  // namespace cloud
