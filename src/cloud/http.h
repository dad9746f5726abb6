#pragma once
// The one HTTPS agent of the process (libcurl): 2 s per connection attempt,
// IPv4 addresses tried before IPv6, a time-out per request that covers the name
// lookup too, HTTPS only, server certificates verified against the built-in
// roots (or "VESK_CA_FILE").

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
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
  bool once = false;  // must never be sent twice (libcurl's retry on a reused connection)
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// Where a request without a usable answer failed.
enum class SendFailureKind {
  BadAddress,         // not a valid URL, or a scheme other than https
  Unresolved,         // the host name does not resolve
  PlainHttpRefused,   // an http:// address
  ConnectFailed,      // no connection to the relay (refused, TLS failure, connect time-out)
  ProxyConnectFailed, // no connection to a proxy
  TooManyRedirects,
  MalformedAnswer,    // the status line or a header is not HTTP
  AfterConnect,       // I/O error or time-out once the request had begun
  ProxyRefused,       // a malformed proxy address, or the proxy refused authorization
  Other,
};

struct SendFailure {
  std::string message;  // the HTTP client's text; never holds the address
  SendFailureKind kind = SendFailureKind::Other;
  int curl_code = 0;    // the libcurl code, 0 when libcurl was not reached
  bool sent = false;    // the connection was made and sending had begun
};

// Sends one request through the shared agent; the failure is one before an
// answer arrived.
[[nodiscard]] std::expected<HttpReply, SendFailure> relay_send(const HttpRequest& request);

// "relay unreachable: {}", "relay answered {} {}" (trimmed), or the JSON body. The
// answer's error text is cut and cleaned, with what `sent` (the request's JSON body)
// held taken out of it.
[[nodiscard]] base::Result<base::Json> relay_read_reply(const std::expected<HttpReply, SendFailure>& outcome,
                                                        const base::Json* sent = nullptr);
// A peer's text with every string of a request body masked, as text and as the value
// of its member wherever the text echoes the body.
std::string without_sent_texts(std::string_view text, const base::Json& sent);
// Whether an error of relay_read_reply is the relay's 401 answer.
bool is_relay_401(std::string_view error);

// Stable sort: every IPv4 address before every IPv6 address.
std::vector<std::string> order_ipv4_first(std::vector<std::string> addresses);

// A host's addresses, IPv4 first, each once, IPv6 ones without brackets; an
// error when the name does not resolve or no answer came within the limit. The
// system's resolver cannot be interrupted: it runs on a helper thread of its
// own, left to finish by itself when the limit passes first.
[[nodiscard]] base::Result<std::vector<std::string>> lookup_host(const std::string& host, const std::string& port,
                                                                 std::chrono::milliseconds limit);

// What answers a name lookup; tests put a resolver in that never answers.
// An empty function puts the system's resolver back.
using HostLookup = std::function<base::Result<std::vector<std::string>>(const std::string& host, const std::string& port)>;
void set_host_lookup_for_tests(HostLookup lookup);

}  // namespace cloud
