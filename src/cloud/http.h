#pragma once
// The one HTTPS agent of the process (libcurl): 2 s per connection attempt,
// IPv4 addresses tried before IPv6, a time-out per request, HTTPS only, server
// certificates verified against the built-in roots (or "VESK_CA_FILE").

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace cloud {

// Largest reply body accepted; a larger one is a transport failure.
inline constexpr std::size_t kMaxReplyBytes = 4u << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{5000};
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// Sends one request through the shared agent. The error is the HTTP client's
// text for a failure before an answer arrived (it never holds the address).
[[nodiscard]] base::Result<HttpReply> relay_send(const HttpRequest& request);

// "relay unreachable: {}", "relay answered {} {}" (trimmed), or the JSON body.
[[nodiscard]] base::Result<base::Json> relay_read_reply(const base::Result<HttpReply>& outcome);
// Whether an error of relay_read_reply is the relay's 401 answer.
bool is_relay_401(std::string_view error);

// Stable sort: every IPv4 address before every IPv6 address.
std::vector<std::string> order_ipv4_first(std::vector<std::string> addresses);

}  // namespace cloud
