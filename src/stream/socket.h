#pragma once
// A WebSocket over TLS whose every wait is bounded: reads wait at most the time
// asked, writes at most the write time-out. Private to the stream module.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace stream {

// Largest message accepted from the service; a larger one fails the read.
inline constexpr std::size_t kMaxMessageBytes = 4u << 20;

struct SocketAddress {
  std::string host;    // without brackets
  std::string port;
  std::string target;  // path and query
  bool secure = true;
};

// "bad url: {}" or "no host" on failure. The address itself never appears in
// the error, since it may carry a token.
[[nodiscard]] base::Result<SocketAddress> parse_socket_address(const std::string& url);

class Socket {
 public:
  enum class Read { Message, Idle, Failed };
  struct Incoming {
    bool text = false;
    std::string data;
    std::string error;  // for Failed
  };

  // Resolves, connects, shakes hands (TLS verified against the trusted roots,
  // host name checked) within timeout; the texts are those of the session.
  [[nodiscard]] static base::Result<std::unique_ptr<Socket>> open(const SocketAddress& address,
                                                                  std::chrono::milliseconds timeout);
  ~Socket();

  // Takes one message; a wait of zero only takes what has already arrived.
  Read read(Incoming& out, std::chrono::milliseconds wait);
  // Waits until a message is ready to read, wake() was called, or the time
  // passes; consumes nothing.
  void wait(std::chrono::nanoseconds most);
  // Ends a wait() early, or the next one at once. Safe from any thread.
  void wake();
  // False on failure or time-out; the text is in last_error().
  bool send_binary(std::span<const std::uint8_t> bytes);
  bool send_text(const std::string& text);
  const std::string& last_error() const;
  // Starts the close handshake and drops the connection shortly after.
  void close();

  struct Impl;

 private:
  explicit Socket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace stream
