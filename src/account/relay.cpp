#include "account/relay.h"

#include <atomic>

#include <fmt/format.h>

#include "account/session.h"
#include "base/log.h"
#include "base/unicode.h"
#include "cloud/cloud.h"
#include "cloud/http.h"

namespace account {
namespace {

constexpr std::chrono::milliseconds kRequestTimeout{15000};
// Zero means no override. It is atomic because a test may set it while other threads send
// requests.
std::atomic<std::int64_t> timeout_override_ms{0};

// False is for failures that come before a connection to the relay exists, when a repeat cannot
// spend anything twice. Whatever may have happened later counts as possibly arrived.
bool may_have_arrived(cloud::SendFailureKind kind) {
  using K = cloud::SendFailureKind;
  switch (kind) {
    case K::BadAddress:
    case K::Unresolved:
    case K::PlainHttpRefused:
    case K::ConnectFailed:
    case K::ProxyConnectFailed:
      return false;
    case K::TooManyRedirects:
    case K::MalformedAnswer:
    case K::AfterConnect:
    case K::ProxyRefused:
    case K::Other:
      return true;
  }
  // Reached by a value outside the enum, and answers on the cautious side. With no default case,
  // the compiler can warn when a new kind is left out of the switch.
  return true;
}

RelayError unreachable(std::string message, bool maybe_delivered) {
  return RelayError{std::move(message), base::Json(), 0, maybe_delivered};
}

}  // namespace

std::expected<RelayAnswer, RelayError> relay_exchange(std::string_view relay_url, std::string_view method,
                                                      std::string_view path, const std::optional<base::Json>& body,
                                                      const std::optional<std::string>& token) {
  auto url = cloud::relay_endpoint_url(relay_url, path);
  // An address that cannot be built fails before anything is sent, hence not delivered.
  if (!url) return std::unexpected(unreachable(url.error(), false));
  cloud::HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(*url);
  request.headers.emplace_back("Content-Type", "application/json");
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) request.body = base::dump_compact(*body);
  request.once = method == "POST";  // a refresh token or a code is spent on arrival
  std::int64_t shorter = timeout_override_ms.load();
  request.timeout = shorter > 0 ? std::chrono::milliseconds(shorter) : kRequestTimeout;
  auto sent = cloud::relay_send(request);
  if (!sent) return std::unexpected(unreachable(sent.error().message, may_have_arrived(sent.error().kind)));
  return RelayAnswer{sent->status, std::move(sent->body)};
}

RelayResult relay_request(std::string_view relay_url, std::string_view method, std::string_view path,
                          const std::optional<base::Json>& body, const std::optional<std::string>& token) {
  auto answer = relay_exchange(relay_url, method, path, body, token);
  if (!answer) return std::unexpected(std::move(answer).error());
  auto parsed = base::is_valid_utf8(answer->body)
                    ? base::parse_json(answer->body)
                    : std::unexpected(base::JsonParseError{0, 0, "the reply is not UTF-8"});
  if (answer->status < 400) {
    if (!parsed) {
      RelayError error = unreachable(parsed.error().message, false);
      error.unreadable = true;
      return std::unexpected(std::move(error));
    }
    return std::move(*parsed);
  }
  RelayError error;
  error.status = static_cast<std::uint16_t>(answer->status);
  error.maybe_delivered = true;
  if (parsed) {
    error.reply = std::move(*parsed);
    if (error.reply.is_object())
      if (auto text = base::json_string(error.reply.value("error", base::Json())))
        error.message =
            base::clip_outside_text(body ? cloud::without_sent_texts(*text, *body) : *text, base::kLogLineChars);
  }
  return std::unexpected(std::move(error));
}

std::string relay_error_text(const RelayError& error) {
  // Trimming removes the space left by an empty message: status 502 without a text reads "relay
  // answered 502".
  if (error.status != 0) return base::trim(fmt::format("relay answered {} {}", error.status, error.message));
  return fmt::format("relay unreachable: {}", error.message);
}

RelayResult relay_request_authorized(std::string_view relay_url, std::string_view path,
                                     const std::optional<base::Json>& body) {
  auto token = account_access_token(relay_url);
  // Two layers are checked: the outer one fails when the token could not be obtained, the inner
  // one is empty when there is no sign-in. The second is given as a 401 made here, so callers
  // handle it like a refusal from the relay.
  if (!token) return std::unexpected(unreachable(token.error(), false));
  if (!*token) return std::unexpected(RelayError{"Please sign in again.", base::Json(), 401, true});
  return relay_request(relay_url, "POST", path, body, **token);
}

namespace testing {
void set_request_timeout(std::optional<std::chrono::milliseconds> timeout) {
  // nullopt is stored as 0, which relay_exchange reads as the standard time-out.
  timeout_override_ms.store(timeout ? timeout->count() : 0);
}
}  // namespace testing

}  // namespace account
