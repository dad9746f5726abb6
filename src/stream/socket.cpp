#include "stream/socket.h"

#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "cloud/http.h"
#include "cloud/tls_roots.h"

namespace stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part out so that curl's own string can be freed here. A part that is absent and one
// that fails to read both come back empty, which lets the caller apply its defaults with a plain
// empty() test.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

base::Result<SocketAddress> parse_socket_address(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // The flag makes curl accept a scheme it has no protocol handler for, so "wss" parses even where
  // curl is built without WebSocket support.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::fail("bad url: {}", curl_url_strerror(rc));
  SocketAddress a;
  std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  a.secure = scheme == "wss";
  a.host = url_part(u.get(), CURLUPART_HOST);
  // The resolver and the certificate check need the bare IPv6 address, so "[::1]" becomes "::1".
  // Socket::open puts the brackets back for the Host header.
  if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host.empty()) return base::fail("no host");
  a.port = url_part(u.get(), CURLUPART_PORT);
  if (a.port.empty()) a.port = scheme == "wss" ? "443" : "80";
  a.target = url_part(u.get(), CURLUPART_PATH);
  if (a.target.empty()) a.target = "/";
  if (std::string q = url_part(u.get(), CURLUPART_QUERY); !q.empty()) a.target += "?" + q;
  return a;
}

struct Socket::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  // Asio's own TLS stream over a plain socket: Beast's timed stream and write
  // coalescing layers would double what every operation instantiates, and the
  // loop's deadlines (run_until) already bound every wait.
  websocket::stream<asio::ssl::stream<tcp::socket>> ws{ioc, tls};
  std::chrono::milliseconds write_timeout{3000};
  beast::flat_buffer buffer;
  // True from the start of a read until read() takes its result, so it stays true while a finished
  // message waits in the buffer. This is what stops a second async_read from starting over the
  // first.
  bool read_pending = false;
  bool read_done = false;
  // A plain bool is enough because both the posted handler and wait() touch it on the loop's
  // thread.
  bool woken = false;  // set by a handler that wake() posts
  beast::error_code read_ec;
  std::string error;

  // Runs the loop until done() or the wait passes; true when done() holds. What
  // is ready already is always run, also with no time to wait.
  template <typename Done>
  bool run_until(Done done, std::chrono::nanoseconds wait) {
    return run_until(done, std::chrono::steady_clock::now() + wait);
  }
  template <typename Done>
  bool run_until(Done done, std::chrono::steady_clock::time_point deadline) {
    // A loop that ran out of work is stopped, and a stopped loop returns at once without running
    // anything until it is restarted.
    if (ioc.stopped()) ioc.restart();
    while (!done() && ioc.poll_one() > 0) {
    }
    // The predicate is checked again after each handler, since one operation can take several
    // handlers and unrelated ones, such as a wake, may run in between.
    while (!done()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ms) return false;
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_for(left);
    }
    return true;
  }

  // Calling this again while a read is outstanding or its result is untaken does nothing, so
  // wait() and read() can both call it first.
  void start_read() {
    if (read_pending) return;
    read_pending = true;
    read_done = false;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      read_ec = ec;
      read_done = true;
    });
  }

  // Closing the TCP socket makes its pending operations complete with an error, which is how their
  // handlers get to finish. Errors are ignored because the connection may already be gone.
  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close(ec);
  }

  template <typename Buffer>
  bool write(const Buffer& data, bool text) {
    bool done = false;
    beast::error_code result;
    // The message type is a setting of the stream and applies to the next message, so it must be
    // set before the write starts.
    ws.text(text);
    ws.async_write(data, [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!run_until([&] { return done; }, write_timeout)) {
      error = "write timed out";
      drop();
      run_until([&] { return done; }, 100ms);  // let the handler see the closed socket
      return false;
    }
    if (result) {
      error = result.message();
      return false;
    }
    return true;
  }
};

base::Result<std::unique_ptr<Socket>> Socket::open(const SocketAddress& address, std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.write_timeout = timeout;

  // One time limit for the name lookup, the connection and both handshakes.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto found = TRY(cloud::lookup_host(address.host, address.port, timeout));
  beast::error_code ec;
  auto ip = asio::ip::make_address(found.front(), ec);
  if (ec) return base::fail("{}", ec.message());
  std::uint16_t port = 0;
  if (std::from_chars(address.port.data(), address.port.data() + address.port.size(), port).ec != std::errc{})
    return base::fail("bad port {}", address.port);
  tcp::endpoint endpoint(ip, port);
  auto& socket = beast::get_lowest_layer(s.ws);
  bool done = false;
  socket.async_connect(endpoint, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  s.run_until([&] { return done; }, deadline);
  if (!done || ec) return base::fail("connect: {}", done ? ec.message() : "timed out");
  socket.set_option(tcp::no_delay(true), ec);

  auto roots = cloud::trusted_roots_pem();
  if (!roots) return base::fail("handshake: {}", roots.error());
  s.tls.add_certificate_authority(asio::buffer(*roots), ec);
  if (ec) return base::fail("handshake: {}", ec.message());
  s.tls.set_verify_mode(asio::ssl::verify_peer);
  SSL* ssl = s.ws.next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip_literal(address.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, address.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, address.host.c_str(), 0);
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);

  done = false;
  s.ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  s.run_until([&] { return done; }, deadline);
  if (!done || ec) return base::fail("handshake: {}", done ? ec.message() : "timed out");

  std::string host_header = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  host_header += ":" + address.port;
  done = false;
  s.ws.read_message_max(kMaxMessageBytes);
  s.ws.async_handshake(host_header, address.target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  s.run_until([&] { return done; }, deadline);
  if (!done || ec) return base::fail("handshake: {}", done ? ec.message() : "timed out");
  return std::unique_ptr<Socket>(new Socket(std::move(impl)));
}

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Socket::~Socket() {
  impl_->drop();
  // Let pending handlers finish against the closed socket before the loop goes.
  impl_->ioc.restart();
  impl_->ioc.poll();
}

// Leaves read_pending and read_done as they are, so the following read() returns the message
// without waiting. A wake that arrived during an earlier read or write is still recorded and ends
// this wait at once; several wakes before one wait count as one.
void Socket::wait(std::chrono::nanoseconds most) {
  Impl& s = *impl_;
  s.start_read();
  s.run_until([&] { return s.read_done || s.woken; }, most);
  s.woken = false;
}

void Socket::wake() {
  Impl* s = impl_.get();
  // The handler holds a bare pointer to Impl, so the Socket must outlive the call.
  asio::post(s->ioc, [s] { s->woken = true; });
}

Socket::Read Socket::read(Incoming& out, std::chrono::milliseconds wait) {
  Impl& s = *impl_;
  s.start_read();
  // On Idle the read stays outstanding, and the next wait() or read() carries on with it.
  if (!s.run_until([&] { return s.read_done; }, wait)) return Read::Idle;
  s.read_pending = false;
  if (s.read_ec) {
    out.error = s.read_ec == websocket::error::closed ? "closed by the service" : s.read_ec.message();
    return Read::Failed;
  }
  out.text = s.ws.got_text();
  out.data = beast::buffers_to_string(s.buffer.data());
  // async_read appends to the buffer, so without this the next message would begin with this one's
  // bytes.
  s.buffer.consume(s.buffer.size());
  return Read::Message;
}

bool Socket::send_binary(std::span<const std::uint8_t> bytes) {
  return impl_->write(asio::buffer(bytes.data(), bytes.size()), false);
}

bool Socket::send_text(const std::string& text) { return impl_->write(asio::buffer(text), true); }

const std::string& Socket::last_error() const { return impl_->error; }

void Socket::close() {
  Impl& s = *impl_;
  s.ws.async_close(websocket::close_code::none, [](beast::error_code) {});
  // Let the close frame go out, without waiting for the service's answer.
  for (int i = 0; i < 4; ++i) {
    if (s.ioc.stopped()) s.ioc.restart();
    s.ioc.poll();
  }
  s.drop();
}

}  // namespace stream
