// One account request against real failures on loopback: what the record says
// about the status, whether the request may have reached the relay, and its text.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "account/sign_in.h"
#include "account_fixture.h"
#include "base/file.h"
#include "base/log.h"
#include "support/fake_garbage.h"
#include "support/scoped_env.h"
#include "support/test_tls.h"

namespace {

using account_test::AccountTest;
using support::HttpAnswer;

// A port on 127.0.0.1 that nobody listens on.
std::uint16_t closed_port() {
  // The address starts zeroed, so the port is 0 and the kernel picks a free one; getsockname then
  // tells which. The socket is closed without ever listening, and a connection to that port is
  // refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel fills in the port in network byte order, while the URL needs the host's number.
  return ntohs(addr.sin_port);
}

class RelayErrors : public AccountTest {};

TEST_F(RelayErrors, each_failure_gives_its_status_delivery_and_text) {
  std::filesystem::path other_ca = data_dir / "other-ca.pem";
  ASSERT_TRUE(base::atomic_write(other_ca, support::make_unrelated_ca_pem()));
  std::string closed = "https://127.0.0.1:" + std::to_string(closed_port());

  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> relay_url;  // in place of the fake relay's
    std::optional<std::string> ca_file;
    std::uint16_t status;
    bool maybe_delivered;
    std::string text;  // exact, or the beginning when it ends in "…"
  };
  const Row rows[] = {
      {"not an address", [] {}, "https://[", {}, 0, false, "relay unreachable: bad relay address"},
      {"plain http",
       [] {},
       "http://127.0.0.1:1",
       {},
       0,
       false,
       "relay unreachable: relay address must start with https://"},
      {"a name that does not resolve",
       [] {},
       "https://no-such-host.invalid",
       {},
       0,
       false,
       "relay unreachable: could not resolve no-such-host.invalid…"},
      {"a closed port", [] {}, closed, {}, 0, false, "relay unreachable: Failed to connect to 127.0.0.1…"},
      {"a certificate of another authority",
       [] {},
       {},
       other_ca.string(),
       0,
       false,
       "relay unreachable: SSL certificate problem…"},
      {"closed after the request was read",
       [&] { fake->close("/auth/code"); },
       {},
       {},
       0,
       true,
       "relay unreachable: Empty reply from server"},
      {"a hang after the request was read",
       [&] { fake->hang("/auth/code"); },
       {},
       {},
       0,
       true,
       "relay unreachable: Operation timed out after…"},
      {"a garbage status line",
       [&] {
         HttpAnswer a;
         a.raw = "HELLO THERE\r\n\r\n";
         fake->answer("/auth/code", a);
       },
       {},
       {},
       0,
       true,
       "relay unreachable: …"},
      {"a success whose body is not JSON",
       [&] { fake->script("/auth/code", {support::FakeAccount::Act::NotJson}); },
       {},
       {},
       0,
       false,
       "relay unreachable: …"},
      {"an error status with a body that is not JSON",
       [&] {
         HttpAnswer a;
         a.status = 500;
         a.body = "<html>oops</html>";
         fake->answer("/auth/code", a);
       },
       {},
       {},
       500,
       true,
       "relay answered 500"},
      {"an error that is not a text",
       [&] {
         fake->answer("/auth/code", HttpAnswer::json(500, {{"error", 5}}));
       },
       {},
       {},
       500,
       true,
       "relay answered 500"},
      {"an error text",
       [&] {
         fake->answer("/auth/code", HttpAnswer::json(429, {{"error", " slow down "}}));
       },
       {},
       {},
       429,
       true,
       "relay answered 429  slow down"},
  };
  account::testing::set_request_timeout(std::chrono::milliseconds(300));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake->clear_scripts();
    row.arrange();
    support::ScopedEnv url_env("VESK_RELAY_URL", row.relay_url.value_or(relay->base_url()));
    support::ScopedEnv ca_env("VESK_CA_FILE", row.ca_file.value_or(relay->ca_file().string()));
    auto reply = account::relay_request(url(), "POST", "/auth/code", base::Json{{"email", "a@b.c"}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().status, row.status);
    EXPECT_EQ(reply.error().maybe_delivered, row.maybe_delivered);
    std::string text = account::relay_error_text(reply.error());
    if (row.text.ends_with("…")) {
      std::string start = row.text.substr(0, row.text.size() - std::string("…").size());
      EXPECT_TRUE(text.starts_with(start)) << text;
      EXPECT_GT(text.size(), start.size()) << text;
    } else {
      EXPECT_EQ(text, row.text);
    }
  }
}

TEST_F(RelayErrors, the_request_is_compact_json_with_its_headers_on_every_method) {
  auto posted = account::relay_request(url(), "POST", "/auth/code", base::Json{{"email", "a@b.c"}, {"resend", true}});
  ASSERT_TRUE(posted);
  // The fake refuses this token with 401, but it still records the request, and the headers are
  // checked on that record.
  auto got = account::relay_request(url(), "GET", "/account", std::nullopt, std::string("tok"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 401);
  auto code = relay->requests("/auth/code");
  ASSERT_EQ(code.size(), 1u);
  EXPECT_EQ(code[0].body, R"({"email":"a@b.c","resend":true})");
  EXPECT_EQ(code[0].header("content-type"), "application/json");
  // An empty text here means that the header was not sent: a request without a token has no
  // authorization header.
  EXPECT_EQ(code[0].header("authorization"), "");
  auto account = relay->requests("/account");
  ASSERT_EQ(account.size(), 1u);
  EXPECT_EQ(account[0].method, "GET");
  EXPECT_EQ(account[0].body, "");
  // The content type goes out on a GET as well, though its body is empty.
  EXPECT_EQ(account[0].header("content-type"), "application/json");
  EXPECT_EQ(account[0].header("authorization"), "Bearer tok");
}

TEST_F(RelayErrors, an_authorized_request_without_a_sign_in_sends_nothing) {
  auto reply = account::relay_request_authorized(url(), "/account/delete", base::Json::object());
  ASSERT_FALSE(reply);
  // This 401 is made on this side, as the empty list of relay records below shows. Its text has
  // the same form as that of a refusal by the relay.
  EXPECT_EQ(reply.error().status, 401);
  EXPECT_TRUE(reply.error().maybe_delivered);
  EXPECT_EQ(account::relay_error_text(reply.error()), "relay answered 401 Please sign in again.");
  EXPECT_TRUE(relay->records().empty());
}

// A relay that echoes each request in its error answer: the access token (bearer in
// lower case, and bare), the refresh token and the e-mailed code in the body, as sent
// and escaped. None of it reaches the log or the texts a caller prints.
TEST_F(RelayErrors, an_echoing_relay_gets_no_token_or_code_into_the_log) {
  signed_in_now();
  const std::string refresh = memory_refresh().value_or("");
  const std::string access = account::account_access_token(url()).value_or(std::nullopt).value_or("");
  ASSERT_FALSE(refresh.empty());
  ASSERT_FALSE(access.empty());
  support::HttpHandler echo = [](const support::HttpExchange& ex) {
    return HttpAnswer::json(400, {{"error", support::echo_error_text(ex)}});
  };
  for (const char* path : {"/account", "/auth/refresh", "/auth/verify"}) relay->set_handler(path, echo);

  std::vector<std::string> texts;
  auto fetched = account::fetch_account(url());  // with the access token
  ASSERT_FALSE(fetched);
  texts.push_back(fetched.error());
  credentials::forget_access_token();
  auto refreshed = account::account_access_token(url());  // with the refresh token in the body
  ASSERT_FALSE(refreshed);
  texts.push_back(refreshed.error());
  auto verified = account::sign_in_verify(url(), "a@b.c", "314159");
  ASSERT_FALSE(verified);
  texts.push_back(verified.error().value("message", ""));

  std::filesystem::remove(data_dir / "vesk.log");
  for (const auto& text : texts) base::log_line("account: " + text);
  const std::string log = base::read_file(data_dir / "vesk.log").value_or("");
  ASSERT_FALSE(log.empty());
  for (const auto& shown : {texts[0], texts[1], texts[2], log}) {
    EXPECT_LT(shown.size(), 4000u);
    EXPECT_NE(shown.find("bad request"), std::string::npos) << shown.substr(0, 300);
    EXPECT_EQ(shown.find(access), std::string::npos) << shown.substr(0, 600);
    EXPECT_EQ(shown.find(refresh), std::string::npos) << shown.substr(0, 600);
    EXPECT_EQ(shown.find("314159"), std::string::npos) << shown.substr(0, 600);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  }
}

}  // namespace
