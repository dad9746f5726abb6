/*
 * Checks how a socket URL is split into host, port and target, and that opening a TLS socket
 * depends on the certificate's name and its authority. The first test only parses text. The second
 * connects to the fixture's relay, choosing the trusted authority through an environment variable
 * before each open.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "stream/socket.h"
#include "support/relay_fixture.h"
#include "support/test_tls.h"

namespace stream {
namespace {

using Sockets = support::RelayTest;

TEST(SocketAddress, ParsesHostPortAndTarget) {
  struct Row {
    const char* url;
    std::string expect;  // "host|port|target" or the error
  } rows[] = {
      {"wss://relay.test/s/1", "relay.test|443|/s/1"},
      {"wss://127.0.0.1:8443/v3/ws?token=a%2Bb&x=1", "127.0.0.1|8443|/v3/ws?token=a%2Bb&x=1"},
      {"ws://[::1]/v3/ws", "::1|80|/v3/ws"},
      {"not a url", "!bad url: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto got = parse_socket_address(row.url);
    // A leading "!" marks a row that must fail; the text after it is the prefix the error has to
    // start with.
    if (row.expect.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(row.expect.substr(1))) << got.error();
      // The error must not repeat its input, since a URL can carry a token in its query, as the
      // second row does.
      EXPECT_EQ(got.error().find("not a url"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->host + "|" + got->port + "|" + got->target, row.expect);
  }
}

TEST_F(Sockets, TheServerCertificateIsVerifiedByNameAndAuthority) {
  auto other = data_dir / "other-ca.pem";
  std::ofstream(other) << support::make_unrelated_ca_pem();
  struct Row {
    const char* name;
    std::string host;
    std::optional<std::string> ca;  // none: the relay's test CA
    bool opens;
  } rows[] = {
      {"IP address in the certificate", "127.0.0.1", std::nullopt, true},
      {"host name in the certificate", "localhost", std::nullopt, true},
      {"unrelated authority", "127.0.0.1", other.string(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::setenv("VESK_CA_FILE", row.ca.value_or(relay->ca_file().string()).c_str(), 1);
    SocketAddress where{row.host, std::to_string(relay->port()), "/v3/ws", true};
    auto opened = Socket::open(where, std::chrono::seconds(2));
    EXPECT_EQ(bool(opened), row.opens) << (opened ? "" : opened.error());
    // A refused authority has to show up as a handshake error, not as a failure to connect.
    if (!opened) {
      EXPECT_TRUE(opened.error().starts_with("handshake: ")) << opened.error();
    }
  }
}

}  // namespace
}  // namespace stream
