/*
 * Runs a blocking HTTP and WebSocket server on a loopback port, with one thread that accepts and
 * one thread for each connection. A connection thread reads a request, records it and sends the
 * configured or built-in answer, or hands an upgrade to the scripted socket loop. Test code
 * changes the configuration and reads the records from its own thread, so both sides meet under
 * one mutex. One condition variable signals new records, releases and shutdown. The last class
 * points clients at the relay through the environment.
 */
#include "support/fake_relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/unicode.h"
#include "support/test_tls.h"

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Asio's own TLS stream: Beast's write-coalescing layer is not needed here.
using WsStream = websocket::stream<asio::ssl::stream<tcp::socket>>;

// The lookup is exact and the stored names are lower case, so ask for "authorization", not
// "Authorization".
std::string HttpExchange::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

base::Json HttpExchange::json_body() const {
  auto parsed = base::parse_json(body);
  return parsed ? *parsed : base::Json();
}

HttpAnswer HttpAnswer::json(int status, const base::Json& body) {
  HttpAnswer a;
  a.status = status;
  a.body = base::dump_compact(body);
  return a;
}

namespace frames {
std::string begin(std::string_view model) {
  return base::dump_compact({{"type", "Begin"}, {"id", "s1"}, {"configuration", {{"model", model}}}});
}
std::string speech_started() { return base::dump_compact({{"type", "SpeechStarted"}}); }
std::string turn(std::string_view transcript, bool end_of_turn, std::optional<bool> formatted) {
  base::Json j = {{"type", "Turn"}, {"transcript", transcript}, {"end_of_turn", end_of_turn}};
  // Without a value the key is left out altogether, which differs from sending false.
  if (formatted) j["turn_is_formatted"] = *formatted;
  return base::dump_compact(j);
}
std::string termination() { return base::dump_compact({{"type", "Termination"}}); }
std::string error(std::string_view text) { return base::dump_compact({{"type", "Error"}, {"error", text}}); }
std::string backup_marker() { return "notice: \"Engine\" switched to backup"; }
}  // namespace frames

// The fields above the mutex are set up before the accept thread starts, and port, transport and
// the certificates are then read without a lock. The changing fields below the mutex need it. The
// destructor joins all threads before any field is destroyed.
struct FakeRelay::Impl {
  TestTls tls;
  RelayTransport transport = RelayTransport::Tls;
  asio::io_context ioc;
  asio::ssl::context tls_ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable_any changed;
  bool stopping = false;
  // Sockets being served, kept so that the destructor can wake threads blocked in a read or write.
  std::set<int> open_fds;
  std::vector<std::thread> connections;
  std::vector<Record> records;
  std::map<std::string, HttpHandler> handlers;
  std::map<std::string, LlmHandler> llm_handlers;
  std::set<std::string> once_401;
  StreamScript script;
  bool handshake_released = false;
  bool hangs_released = false;
  std::string token = "tok-1";
  // Held as JSON, so a test can also send a value that is not a number.
  base::Json expires_in = 3600;
  std::optional<std::string> token_ws;
  std::string transcript = "hello from the relay";
  bool healthy = true;

  Impl(const std::filesystem::path& dir, RelayTransport t) : tls(make_test_tls(dir)), transport(t) {
    tls_ctx.use_certificate_chain(asio::buffer(tls.server_cert_pem));
    tls_ctx.use_private_key(asio::buffer(tls.server_key_pem), asio::ssl::context::pem);
    // Port 0 lets the system choose a free port, which can be read back only after the bind.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // The thread starts last because it uses the listening acceptor. Clients can connect as soon
    // as the constructor returns.
    accept_thread = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    {
      // The flag and the shutdowns share one locked section with the check in accept_loop(). A new
      // connection is therefore either in open_fds and shut down here, or sees `stopping` and is
      // never served.
      std::lock_guard lock(mutex);
      stopping = true;
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // Only the accept thread adds to `connections`, so once it has ended the list is complete.
    accept_thread.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      // The threads are joined without the lock, because each one takes it in serve() to remove
      // its descriptor. Joining while holding it would deadlock.
      threads.swap(connections);
    }
    for (auto& t : threads) t.join();
  }

  bool is_stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Waits real time; false when the relay is stopping.
  bool pause(std::chrono::milliseconds d) const {
    // Other events also signal `changed`, so the predicate keeps a new record from ending the
    // pause early. wait_for gives true when the relay is stopping, hence the negation.
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, d, [&] { return stopping; });
  }

  void record(Record r) {
    r.at = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex);
      records.push_back(std::move(r));
    }
    // Wakes wait_for(), which then tests its predicate against the longer list.
    changed.notify_all();
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(ioc);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      // The lock is taken only after the blocking accept, so the rest of the relay stays usable
      // while no client connects.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      int fd = socket.native_handle();
      // The descriptor is noted before its thread starts, so the erase at the end of serve()
      // cannot come first. It is read before the move, which empties `socket`.
      open_fds.insert(fd);
      connections.emplace_back([this, s = std::move(socket), fd]() mutable { serve(std::move(s), fd); });
    }
  }

  void serve(tcp::socket socket, int fd) {
    try {
      if (transport == RelayTransport::PlainHttp) {
        serve_http(socket, nullptr);
      } else {
        WsStream ws(std::move(socket), tls_ctx);
        // A client that rejects the certificate makes this throw, which ends this connection and
        // leaves the relay running.
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        serve_http(ws.next_layer(), &ws);
      }
    } catch (const std::exception&) {
      // A client that goes away mid-request is an ordinary event here.
    }
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
  }

  static HttpExchange exchange_of(const http::request<http::string_body>& req) {
    HttpExchange ex;
    ex.method = std::string(req.method_string());
    ex.target = std::string(req.target());
    // "/token?x=1" splits into path "/token" and query "x=1". Without a question mark the path is
    // the whole target.
    auto q = ex.target.find('?');
    ex.path = ex.target.substr(0, q);
    if (q != std::string::npos) ex.query = ex.target.substr(q + 1);
    for (const auto& field : req) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // When a header is repeated, the last value wins.
      ex.headers[name] = std::string(field.value());
    }
    ex.body = req.body();
    return ex;
  }

  // `ws` is the WebSocket over `stream` when the relay speaks TLS, else none.
  template <typename Stream>
  void serve_http(Stream& stream, WsStream* ws) {
    // One read may take in bytes of the next request, so the buffer lives as long as the
    // connection.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request needs a new one. The limit of 64 MB
      // replaces Beast's much smaller default, which would refuse large audio uploads.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      // Throws when the client closes an idle connection. serve() catches that, and it is the
      // usual way out of this loop.
      http::read(stream, buffer, parser);
      auto req = parser.release();
      HttpExchange ex = exchange_of(req);
      // serve_ws() makes its own records, so an upgrade is not recorded as Http. On plain HTTP
      // `ws` is null and an upgrade request gets an ordinary answer.
      if (ws && websocket::is_upgrade(req)) return serve_ws(*ws, req, std::move(ex));
      // Recording comes before answering, so dropped and hanging requests also show up in
      // requests().
      record({Record::Kind::Http, ex, {}});
      HttpAnswer answer = answer_for(ex);
      // The delay applies to every kind of answer below. After it the order decides: drop wins
      // over hang, hang over raw bytes, and raw bytes over a streamed body.
      if (answer.delay.count() > 0 && !pause(answer.delay)) return;
      if (answer.drop) return;
      if (answer.hang) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || hangs_released; });
        return;
      }
      if (answer.raw) {
        asio::write(stream, asio::buffer(*answer.raw));
        return;
      }
      if (streamed(answer)) return write_streamed(stream, answer);
      http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, answer.content_type);
      for (const auto& [name, value] : answer.headers) res.set(name, value);
      res.keep_alive(req.keep_alive());
      res.body() = answer.body;
      // Sets Content-Length from the body, so it must follow the assignment of the body.
      res.prepare_payload();
      http::write(stream, res);
      if (!req.keep_alive()) return;
    }
  }

  // Setting chunk_gap alone does not select streaming, and without chunk_bytes there is only one
  // piece and so no gap.
  static bool streamed(const HttpAnswer& a) {
    return a.chunk_bytes > 0 || a.no_length || a.drop_after || a.stall_after;
  }

  // Written by hand so the body can go out slowly, without a length, or cut.
  template <typename Stream>
  void write_streamed(Stream& stream, const HttpAnswer& a) {
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(a.status))) + "\r\n";
    head += "Content-Type: " + a.content_type + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
    // The length names the full body even when the answer is cut. With 100 bytes and drop_after
    // 50, the client is promised 100 and gets 50.
    if (!a.no_length) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    head += "\r\n";
    asio::write(stream, asio::buffer(head));
    std::size_t end = a.body.size();
    if (a.drop_after) end = std::min(end, *a.drop_after);
    if (a.stall_after) end = std::min(end, *a.stall_after);
    // With 50 bytes to send and chunks of 20, the pieces are 20, 20 and 10. When `end` is 0 the
    // loop does not run, so a step of 0 cannot make it spin.
    const std::size_t step = a.chunk_bytes > 0 ? a.chunk_bytes : end;
    for (std::size_t at = 0; at < end; at += step) {
      if (at > 0 && a.chunk_gap.count() > 0 && !pause(a.chunk_gap)) return;
      asio::write(stream, asio::buffer(a.body.data() + at, std::min(step, end - at)));
    }
    // Keeps the connection open and quiet. Stopping the relay ends the wait at once.
    if (a.stall_after) pause(std::chrono::minutes(10));
  }

  // Looks for a pending 401 first, then a handler for the path, then one for the "/llm" task, then
  // the built-in answer. Handlers are copied under the lock and called after it is released, so
  // they may call the relay's own methods. Two connections can run the same handler at once, so
  // state it shares needs its own protection.
  HttpAnswer answer_for(const HttpExchange& ex) {
    HttpHandler handler;
    LlmHandler llm;
    base::Json body;
    {
      std::lock_guard lock(mutex);
      // erase() both tests and uses up the entry. Asking twice for the same path before a request
      // arrives still gives one 401.
      if (once_401.erase(ex.path)) return HttpAnswer::json(401, base::Json::object());
      if (auto it = handlers.find(ex.path); it != handlers.end()) handler = it->second;
      if (!handler && ex.path == "/llm") {
        body = ex.json_body();
        const base::Json* task = body.is_object() ? base::json_member(body, "task") : nullptr;
        if (task && task->is_string())
          if (auto it = llm_handlers.find(task->get<std::string>()); it != llm_handlers.end()) llm = it->second;
      }
    }
    if (handler) return handler(ex);
    if (llm) return llm(ex, body);
    return built_in(ex);
  }

  // The built-in "learn" answer: the candidates that begin with an upper-case letter.
  static base::Json capitalised_candidates(const base::Json& body) {
    base::Json words = base::Json::array();
    const base::Json* candidates = base::json_member(body, "candidates");
    if (!candidates || !candidates->is_array()) return words;
    for (const auto& c : *candidates) {
      if (!c.is_string()) continue;
      const auto& text = c.get_ref<const std::string&>();
      std::u16string units = base::utf8_to_utf16(text);
      // A high surrogate means that the first character takes two UTF-16 units, and cutting after
      // one would split it.
      std::size_t first = !units.empty() && units[0] >= 0xD800 && units[0] <= 0xDBFF ? 2 : 1;
      std::string head = base::utf16_to_utf8(units.substr(0, first));
      // "Paris" changes when its first letter is lowered and is kept. "paris" and "7up" do not
      // change and are left out.
      if (!head.empty() && base::to_lower(head) != head) words.push_back(text);
    }
    return words;
  }

  HttpAnswer built_in(const HttpExchange& ex) {
    // Held for the whole answer, since the token, transcript and health flag can be changed by the
    // test thread. Code called from here must not lock the mutex again.
    std::lock_guard lock(mutex);
    if (ex.path == "/token") {
      base::Json j = {{"token", token}, {"expires_in", expires_in}};
      // Without an override the address leads back to this relay.
      j["ws"] = token_ws ? *token_ws : "wss://127.0.0.1:" + std::to_string(port) + "/v3/ws";
      return HttpAnswer::json(j);
    }
    if (ex.path == "/session") {
      return HttpAnswer::json(
          {{"ws", "wss://127.0.0.1:" + std::to_string(port) + "/s/1"}, {"lane", "a"}, {"engine", "primary"}});
    }
    if (ex.path == "/transcribe") return HttpAnswer::json({{"text", transcript}});
    if (ex.path == "/health") return HttpAnswer::json({{"ok", healthy}});
    if (ex.path == "/llm") {
      base::Json body = ex.json_body();
      if (body.is_object() && body.value("task", "") == "learn") return HttpAnswer::json({{"words", capitalised_candidates(body)}});
      return HttpAnswer::json(400, {{"error", "no handler for this task"}});
    }
    return HttpAnswer::json(404, {{"error", "not found"}});
  }

  // The handle that on_frame gets for its socket. It lives on the stack of serve_ws(), so a script
  // must not keep it beyond the socket's life.
  struct Peer final : WsPeer {
    WsStream& ws;
    int fd;
    // The first next_layer() is the TLS stream and the second is the TCP socket.
    explicit Peer(WsStream& w) : ws(w), fd(w.next_layer().next_layer().native_handle()) {}
    void send_text(const std::string& text) override {
      beast::error_code ec;  // a peer that went away shows up in the next read
      ws.text(true);
      ws.write(asio::buffer(text), ec);
    }
    // Works below TLS and WebSocket, so neither sends its closing message. The next read in
    // serve_ws() then fails and records WsClosed.
    void drop() override { ::shutdown(fd, SHUT_RDWR); }
    bool has_incoming() override {
      // A timeout of 0 makes this a check that does not wait. The end of the stream counts as
      // readable too.
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }
  };

  void serve_ws(WsStream& ws, const http::request<http::string_body>& req, HttpExchange ex) {
    record({Record::Kind::WsUpgrade, ex, {}});
    StreamScript s;
    {
      std::unique_lock lock(mutex);
      // The socket keeps its own copy, so a later set_stream_script() affects only sockets that
      // arrive afterwards.
      s = script;
      // The wait watches the relay's flag, not the copied script, so release_handshake() can reach
      // it.
      if (s.hold_handshake) changed.wait(lock, [&] { return stopping || handshake_released; });
      if (stopping) return;
    }
    ws.read_message_max(64u << 20);
    ws.accept(req);
    // While a handshake is held, WsUpgrade is on record and WsOpen is not, so a test can tell the
    // two states apart.
    record({Record::Kind::WsOpen, ex, {}});
    Peer peer(ws);
    auto send_all = [&](const std::vector<std::string>& list) {
      // Silences only the scripted lists. An on_frame callback sends through the peer directly and
      // is not affected.
      if (s.silent) return;
      for (const auto& f : list) peer.send_text(f);
    };
    send_all(s.on_open);
    std::size_t audio_frames = 0;
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) {
        // "close" means that the client ended with a proper close frame. For a broken connection
        // the data is the error text.
        record({Record::Kind::WsClosed, ex, ec == websocket::error::closed ? "close" : ec.message()});
        return;
      }
      Record r{ws.got_text() ? Record::Kind::WsText : Record::Kind::WsBinary, ex, beast::buffers_to_string(buffer.data())};
      // The payload has been copied into the record by now. Without this the next frame would be
      // appended to the old one.
      buffer.consume(buffer.size());
      record(r);
      if (s.on_frame) {
        s.on_frame(peer, r);
        continue;
      }
      if (r.kind == Record::Kind::WsBinary) {
        ++audio_frames;
        // The reaction goes out before the drop is considered, so with drop_after_audio 1 the
        // client is still sent these frames first.
        if (audio_frames == 1) send_all(s.on_first_audio);
        if (s.drop_after_audio && audio_frames >= *s.drop_after_audio) {
          peer.drop();
          // Recorded here because the function returns without the failing read that would
          // otherwise do it.
          record({Record::Kind::WsClosed, ex, "dropped"});
          return;
        }
        continue;
      }
      auto j = base::parse_json(r.data);
      // Text that is not a JSON object gets an empty type and, like an unknown type, is recorded
      // but not answered.
      std::string type = j && j->is_object() ? j->value("type", "") : "";
      if (type == "ForceEndpoint") send_all(s.on_force_endpoint);
      // The loop goes on after the termination frames, and the client is left to close the socket.
      if (type == "Terminate") send_all(s.on_terminate);
    }
  }
};

FakeRelay::FakeRelay(RelayTransport transport) {
  // The process id separates test programs running side by side, and the counter separates relays
  // within one program.
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("orvel-fake-relay-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  impl_ = std::make_unique<Impl>(dir, transport);
}

FakeRelay::~FakeRelay() {
  // Copied out first, because the path belongs to the Impl destroyed on the next line. Its threads
  // have ended by the time the folder is removed.
  auto dir = impl_->tls.ca_file.parent_path();
  impl_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::uint16_t FakeRelay::port() const { return impl_->port; }
std::string FakeRelay::base_url() const {
  const char* scheme = impl_->transport == RelayTransport::PlainHttp ? "http" : "https";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(impl_->port);
}
// The scheme is "wss" for a plain HTTP relay as well.
std::string FakeRelay::ws_url(std::string_view path) const {
  return "wss://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}
const std::filesystem::path& FakeRelay::ca_file() const { return impl_->tls.ca_file; }

void FakeRelay::set_handler(const std::string& path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // Requests already being answered finish with the handler they copied.
  impl_->handlers[path] = std::move(handler);
}
void FakeRelay::set_llm_handler(const std::string& task, LlmHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // Has no effect while set_handler() has a handler for "/llm", since the path is looked up first.
  impl_->llm_handlers[task] = std::move(handler);
}
void FakeRelay::answer_401_once(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->once_401.insert(path);
}
void FakeRelay::set_stream_script(StreamScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
  // Clears an earlier release, so a new script with hold_handshake really holds.
  impl_->handshake_released = false;
}
void FakeRelay::release_handshake() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->handshake_released = true;
  }
  impl_->changed.notify_all();
}
void FakeRelay::release_hangs() {
  {
    std::lock_guard lock(impl_->mutex);
    // Stays set for the relay's life, so a later hanging answer closes at once.
    impl_->hangs_released = true;
  }
  impl_->changed.notify_all();
}
void FakeRelay::set_token(std::string token, base::Json expires_in, std::optional<std::string> ws) {
  std::lock_guard lock(impl_->mutex);
  impl_->token = std::move(token);
  impl_->expires_in = std::move(expires_in);
  impl_->token_ws = std::move(ws);
}
void FakeRelay::set_transcript(std::string text) {
  std::lock_guard lock(impl_->mutex);
  impl_->transcript = std::move(text);
}
void FakeRelay::set_healthy(bool healthy) {
  std::lock_guard lock(impl_->mutex);
  impl_->healthy = healthy;
}

std::vector<Record> FakeRelay::records() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, which callers can walk without the lock while more records arrive.
  return impl_->records;
}
std::vector<HttpExchange> FakeRelay::requests(std::string_view path) const {
  std::vector<HttpExchange> out;
  for (const auto& r : records())
    if (r.kind == Record::Kind::Http && r.http.path == path) out.push_back(r.http);
  return out;
}
std::vector<std::string> FakeRelay::ws_texts() const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.kind == Record::Kind::WsText) out.push_back(r.data);
  return out;
}
std::size_t FakeRelay::ws_audio_frames() const {
  // A named copy is needed because both iterators must come from the same vector.
  auto rs = records();
  return static_cast<std::size_t>(
      std::count_if(rs.begin(), rs.end(), [](const Record& r) { return r.kind == Record::Kind::WsBinary; }));
}
std::size_t FakeRelay::ws_audio_bytes() const {
  std::size_t n = 0;
  for (const auto& r : records())
    if (r.kind == Record::Kind::WsBinary) n += r.data.size();
  return n;
}
bool FakeRelay::wait_for(const std::function<bool(const std::vector<Record>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate runs with the mutex held, so it must use the vector it is given. Calling
  // records() or another locking method from it would deadlock. On time-out it is tested once more
  // and that result is returned.
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->records); });
}
void FakeRelay::clear_records() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

namespace {
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  // Copies the text, since a later setenv may invalidate the pointer. An unset variable stays
  // distinct from an empty one.
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}
}  // namespace

// The old values are read in the initialisers, before the body overwrites them. The relay should
// outlive this scope, because its destructor deletes the certificate file named here.
ScopedRelayEnv::ScopedRelayEnv(const FakeRelay& relay)
    : old_url_(getenv_opt("VESK_RELAY_URL")), old_ca_(getenv_opt("VESK_CA_FILE")) {
  ::setenv("VESK_RELAY_URL", relay.base_url().c_str(), 1);
  ::setenv("VESK_CA_FILE", relay.ca_file().c_str(), 1);
}

ScopedRelayEnv::~ScopedRelayEnv() {
  // A variable that was unset before is removed again, not left empty.
  restore_env("VESK_RELAY_URL", old_url_);
  restore_env("VESK_CA_FILE", old_ca_);
}

}  // namespace support
