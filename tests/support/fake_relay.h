#pragma once
// A real HTTPS + WSS relay on 127.0.0.1 for tests: the speech paths, the
// streaming protocol, a record of everything received in order, and scripts
// for delays, stalls, drops, a 401 once, "Error" frames and garbage.
//
// Extending it: set_handler(path, fn) serves any path (the account paths, for
// example), and set_llm_handler(task, fn) answers one "/llm" task. Keep such
// handlers in their own file (tests/support/fake_<area>.cpp) as a function that
// takes a FakeRelay& and installs them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace support {

struct HttpExchange {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(std::string_view name) const;  // "" when absent
  base::Json json_body() const;                     // null when not JSON
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;                   // close the connection without answering
  std::vector<std::pair<std::string, std::string>> headers;  // more answer headers ("Location")
  // A streamed answer (then the connection closes after it): the body goes out
  // in pieces of chunk_bytes with chunk_gap between them.
  std::size_t chunk_bytes = 0;  // 0: all at once
  std::chrono::milliseconds chunk_gap{0};
  bool no_length = false;                // no Content-Length: the body ends with the connection
  std::optional<std::size_t> drop_after;   // close the connection after this many body bytes
  std::optional<std::size_t> stall_after;  // after this many body bytes, silence until the relay stops
  bool hang = false;                   // answer nothing until release_hangs() or the relay ends, then close
  std::optional<std::string> raw;      // these bytes instead of an HTTP answer, then close

  static HttpAnswer json(int status, const base::Json& body);
  static HttpAnswer json(const base::Json& body) { return json(200, body); }
};

using HttpHandler = std::function<HttpAnswer(const HttpExchange&)>;
using LlmHandler = std::function<HttpAnswer(const HttpExchange&, const base::Json& body)>;

// One thing received, in arrival order. For the WebSocket kinds, http is the
// upgrade request of that socket; WsUpgrade is its arrival, WsOpen the accept.
struct Record {
  enum class Kind { Http, WsUpgrade, WsOpen, WsText, WsBinary, WsClosed };
  Kind kind = Kind::Http;
  HttpExchange http;
  std::string data;  // frame payload
  std::chrono::steady_clock::time_point at{};  // when it arrived
};

// Service messages of the streaming protocol.
namespace frames {
std::string begin(std::string_view model = "test-model");
std::string speech_started();
std::string turn(std::string_view transcript, bool end_of_turn, std::optional<bool> formatted = true);
std::string termination();
std::string error(std::string_view text);
std::string backup_marker();  // not JSON, names the backup engine
}  // namespace frames

class WsPeer;

// How the fake speech service behaves on each socket.
struct StreamScript {
  std::vector<std::string> on_open = {frames::begin()};
  std::vector<std::string> on_first_audio = {frames::speech_started()};
  std::vector<std::string> on_force_endpoint = {frames::turn("hello world", true)};
  std::vector<std::string> on_terminate = {frames::termination()};
  bool hold_handshake = false;                   // until release_handshake()
  std::optional<std::size_t> drop_after_audio;   // close TCP after this many audio frames
  bool silent = false;                           // read everything, send nothing
  // Replaces the reactions above: called for every frame received.
  std::function<void(WsPeer&, const Record&)> on_frame;
};

class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void send_text(const std::string& text) = 0;
  virtual void drop() = 0;  // close TCP without a close frame
  // True when the client has sent something not yet read (a frame, or its close).
  virtual bool has_incoming() = 0;
};

enum class RelayTransport { Tls, PlainHttp };

class FakeRelay {
 public:
  // Listens on 127.0.0.1 at a free port; PlainHttp serves HTTP without TLS
  // (and no WebSocket), for clients that must refuse it.
  explicit FakeRelay(RelayTransport transport = RelayTransport::Tls);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;                   // "https://127.0.0.1:PORT" ("http://" when plain)
  std::string ws_url(std::string_view path) const;  // "wss://127.0.0.1:PORT" + path
  const std::filesystem::path& ca_file() const;

  // Serving. A handler set for a path replaces the built-in one.
  void set_handler(const std::string& path, HttpHandler handler);
  void set_llm_handler(const std::string& task, LlmHandler handler);
  void answer_401_once(const std::string& path);
  void set_stream_script(StreamScript script);
  void release_handshake();
  // Ends every hanging request (and those still to come) by closing it.
  void release_hangs();

  // Built-in answers. "/llm" task "learn" accepts the candidates that begin with an
  // upper-case letter; set_llm_handler("learn", ...) scripts another answer.
  void set_token(std::string token, base::Json expires_in = 3600, std::optional<std::string> ws = std::nullopt);
  void set_transcript(std::string text);  // "/transcribe"
  void set_healthy(bool healthy);

  // What arrived.
  std::vector<Record> records() const;
  std::vector<HttpExchange> requests(std::string_view path) const;
  std::vector<std::string> ws_texts() const;
  std::size_t ws_audio_frames() const;
  std::size_t ws_audio_bytes() const;
  // Waits (real time) until pred holds over the records; false on time-out.
  bool wait_for(const std::function<bool(const std::vector<Record>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear_records();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Points the process at the relay ("VESK_RELAY_URL", "VESK_CA_FILE") for the
// scope's life and restores the previous values afterwards.
class ScopedRelayEnv {
 public:
  explicit ScopedRelayEnv(const FakeRelay& relay);
  ~ScopedRelayEnv();

 private:
  std::optional<std::string> old_url_;
  std::optional<std::string> old_ca_;
};

}  // namespace support
