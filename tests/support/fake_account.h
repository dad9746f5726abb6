#pragma once
// The fake relay's account paths and the account's "/session": e-mailed codes with "tries_left", single-use
// refresh tokens, access tokens with chosen lifetimes, the account record with
// its devices, and records of sign-outs, deletions and device removals.
// Scripts make one path misbehave: hang after reading the request, close
// without answering, answer a body that is not JSON, or a chosen answer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/fake_relay.h"

namespace support {

// The fixed code the fake relay e-mails to an address (six digits).
std::string fake_sign_in_code(std::string_view email);

class FakeAccount {
 public:
  // Installs the account paths on the relay; the relay must outlive every request.
  explicit FakeAccount(FakeRelay& relay);

  enum class Act { Hang, Close, NotJson, Answer };
  struct Script {
    Act act = Act::Answer;
    HttpAnswer answer;       // for Act::Answer
    std::size_t times = 1;   // 0: every request from now on
  };
  // The next request(s) on path get this treatment instead of the normal answer.
  void script(const std::string& path, Script script);
  void hang(const std::string& path, std::size_t times = 1) { script(path, {Act::Hang, {}, times}); }
  void close(const std::string& path, std::size_t times = 1) { script(path, {Act::Close, {}, times}); }
  void not_json(const std::string& path, std::size_t times = 1) { script(path, {Act::NotJson, {}, times}); }
  void answer(const std::string& path, HttpAnswer a, std::size_t times = 1) {
    script(path, {Act::Answer, std::move(a), times});
  }
  void clear_scripts();

  // "expires_in" of the access tokens given out from now on (any JSON; absent when null).
  void set_access_lifetime(base::Json expires_in);
  // Every access token given out so far is rejected with 401.
  void reject_access_tokens();
  // Tries before a wrong code locks the address (3 at start).
  void set_tries(int tries);
  // The record "account" of a verification is this value instead of the object.
  void set_verify_account(base::Json account);
  // Refresh answers wait this long before they go out.
  void set_refresh_delay(std::chrono::milliseconds delay);
  // A refresh answer without "refresh_token".
  void set_refresh_without_refresh_token(bool on);

  // Called with the address and its code whenever a code is e-mailed.
  void on_code_sent(std::function<void(const std::string& email, const std::string& code)> fn);

  // A refresh token the relay accepts once, as if a sign-in had given it.
  std::string issue_refresh_token(std::string_view email = "a@b.c");
  std::vector<std::string> spent_refresh_tokens() const;
  std::string last_access_token() const;

  std::vector<std::string> sign_outs() const;         // Bearer tokens of "/auth/signout"
  std::vector<std::string> deletions() const;         // "confirm" values of "/account/delete"
  std::vector<std::string> removed_devices() const;   // "device_id" values
  base::Json devices(std::string_view email = "a@b.c") const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace support
