#pragma once
// One request to the relay's account paths, with a failure record that says
// whether the request may have reached the relay.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace account {

struct RelayError {
  std::string message;           // the reply's "error" text (cut and cleaned), or what went wrong without an answer
  base::Json reply;              // the parsed body of an error answer; null otherwise
  std::uint16_t status = 0;      // 0 when the relay gave no usable answer
  bool maybe_delivered = false;  // with status 0: the request may have reached the relay
  bool unreadable = false;       // with status 0: an answer came that is not JSON (or nests too deep)
};

using RelayResult = std::expected<base::Json, RelayError>;

// An answer's status and body as they came, or the failure when none came.
struct RelayAnswer {
  long status = 0;
  std::string body;
};
std::expected<RelayAnswer, RelayError> relay_exchange(std::string_view relay_url, std::string_view method,
                                                      std::string_view path, const std::optional<base::Json>& body,
                                                      const std::optional<std::string>& token);

// 15 s for the whole exchange; "Content-Type: application/json" on every request.
RelayResult relay_request(std::string_view relay_url, std::string_view method, std::string_view path,
                          const std::optional<base::Json>& body = std::nullopt,
                          const std::optional<std::string>& token = std::nullopt);
// A POST with the account's access token; without a sign-in nothing is sent.
RelayResult relay_request_authorized(std::string_view relay_url, std::string_view path,
                                     const std::optional<base::Json>& body);
// "relay answered {} {}" (trimmed) or "relay unreachable: {}".
std::string relay_error_text(const RelayError& error);

namespace testing {
// Shortens the request time-out (tests of hangs); nullopt restores 15 s.
void set_request_timeout(std::optional<std::chrono::milliseconds> timeout);
}  // namespace testing

}  // namespace account
