/*
 * Runs one live dictation on a background thread: audio chunks go out over a WebSocket, the
 * server's messages come back, and one StreamResult is sent at the end. Session does the input and
 * output while the stream_* state machine functions decide; what they return is a list of actions
 * that run() carries out. stream_start makes the channels and the thread, then go() connects and
 * alternates pass() and idle() until the phase is Done, and finish() closes up. Channel senders
 * wake the sleeping loop through Wake, which must let go of the socket before it is destroyed.
 */
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/background.h"
#include "base/log.h"
#include "base/unicode.h"
#include "cloud/cloud.h"
#include "cloud/http.h"
#include "cloud/sign_in.h"
#include "config/config.h"
#include "stream/socket.h"
#include "stream/state_machine.h"
#include "stream/stream.h"

namespace stream {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDefaultSocketBase = "wss://streaming.assemblyai.com/v3/ws";
constexpr const char* kSpeechModel = "universal-3-6-pro";
constexpr std::size_t kMaxKeyTerms = 100;
// One second of audio at 16 kHz, or 32,000 bytes; send_audio splits anything longer into several
// frames.
constexpr std::size_t kMaxFrameSamples = 16000;
// Counted from the start of the session, not from the moment the socket is opened; open() works
// out what is left of it.
constexpr base::Duration kConnectBudget = 3s;
constexpr base::Duration kMinConnectTimeout = 300ms;
constexpr base::Duration kMaxConnectExtra = 2000ms;
// A safety bound on one idle wait; every input and deadline wakes the loop sooner.
constexpr base::Duration kMostIdle = 1s;

// Guards lane, which session threads write and session_lane reads from whichever thread calls it.
std::mutex lane_mutex;
std::string lane;

// A negative duration becomes 0, because the cast to an unsigned type would otherwise turn it into
// an enormous number.
std::uint64_t millis(base::Duration d) {
  if (d < base::Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void log(std::string_view what) { base::log_line(fmt::format("stream: {}", what)); }

// The first 100 words that pass the rule, in order.
std::vector<std::string> pick_words(const std::vector<std::string>& words, bool (*rule)(std::string_view)) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (out.size() == kMaxKeyTerms) break;
    if (rule(w)) out.push_back(w);
  }
  return out;
}

// A non-empty configured base replaces the default. The key terms travel as a compact JSON array
// that is percent-encoded, so its quotes and commas survive as a single query value.
std::string direct_address(const config::Config& settings, const std::string& token) {
  std::string base = cloud::speech_socket_base().value_or("");
  if (base.empty()) base = kDefaultSocketBase;
  base::Json terms = pick_words(settings.words, &cloud::word_fits);
  // The token is encoded too, so no character of it can change the query.
  return fmt::format("{}?token={}&speech_model={}&sample_rate=16000&encoding=pcm_s16le&keyterms_prompt={}", base,
                     cloud::percent_encode(token), kSpeechModel, cloud::percent_encode(base::dump_compact(terms)));
}

// Wakes the session loop when a channel has news: through the socket's own wait
// while there is a socket, else through a condition variable.
class Wake {
 public:
  // The flag is set under the lock, so a signal that arrives before wait() begins is kept. The
  // socket is woken under the same lock, which is what stops attach(nullptr) from returning while
  // the old socket is still in use here.
  void signal() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    if (socket_) socket_->wake();
    ready_.notify_one();
  }
  void attach(Socket* socket) {
    std::lock_guard lock(mutex_);
    socket_ = socket;
  }
  // Returns at once if a signal is already pending and uses it up; the predicate also keeps a
  // spurious wake-up from ending the wait early.
  void wait(base::Duration most) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, most, [&] { return signalled_; });
    signalled_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool signalled_ = false;
  Socket* socket_ = nullptr;
};

// Holds references to the settings, channels and clock, so all of them must outlive the session.
// Except for the notify callbacks, which only touch Wake, its members are used by the one thread
// that runs go().
struct Session {
  const config::Config& settings;
  bool account;
  base::Receiver<AudioChunk>& audio;
  base::Receiver<ControlMessage>& control;
  base::MonoTime start;
  base::Clock& clock;

  StreamState state;
  StreamResult result = stream_no_result();
  std::unique_ptr<Socket> socket;
  bool outcome = false;
  bool fake_stall = false;
  base::MonoTime socket_opened_at{};
  base::MonoTime key_up_at{};
  Wake wake;

  Session(const config::Config& settings, bool account, base::Receiver<AudioChunk>& audio,
          base::Receiver<ControlMessage>& control, base::MonoTime start, base::Clock& clock)
      : settings(settings), account(account), audio(audio), control(control), start(start), clock(clock) {
    audio.set_notify([this] { wake.signal(); });
    control.set_notify([this] { wake.signal(); });
  }
  // The callbacks capture this, so they are taken off both channels before the members they use
  // are destroyed.
  ~Session() {
    audio.set_notify(nullptr);
    control.set_notify(nullptr);
    drop_socket();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Detaching comes first, so a sender signalling at this moment cannot reach a socket that is
  // being destroyed.
  void drop_socket() {
    wake.attach(nullptr);
    socket.reset();
  }

  // The state machine is given times measured from the session's start, not absolute ones; idle()
  // adds start back to its deadlines.
  base::Duration now() const { return clock.now() - start; }

  base::Result<std::string> session_address() {
    base::MonoTime asked = clock.now();
    base::Json body = base::Json::object();
    body["languages"] = base::Json::array({settings.language});
    body["chain"] = false;
    body["words"] = pick_words(settings.words, &cloud::word_length_ok);
    std::string url = TRY(cloud::relay_endpoint_url(settings.relay_url, "/session"));
    std::string bearer = TRY(cloud::relay_bearer(settings));
    cloud::HttpRequest req{"POST", url, {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                           base::dump_compact(body), 3000ms};
    base::Json reply = TRY(cloud::relay_read_reply(cloud::relay_send(req)));
    std::optional<std::string> ws;
    if (reply.is_object()) ws = base::json_string(reply.value("ws", base::Json()));
    if (!ws || !ws->starts_with("wss://")) return base::fail("relay sent no socket address");
    {
      std::lock_guard lock(lane_mutex);
      lane = base::json_string(reply.value("lane", base::Json())).value_or("-");
    }
    result.engine = base::json_string(reply.value("engine", base::Json())).value_or("primary");
    base::Duration took = clock.now() - asked;
    result.session_ms = millis(took);
    // The relay's answering time is given back to the connection, up to two seconds: a reply after
    // 700 ms adds 700 ms, one after 2.6 s adds 2 s.
    state.connect_extra = std::min(took, kMaxConnectExtra);
    return *ws;
  }

  base::Result<std::unique_ptr<Socket>> open() {
    std::string address;
    if (account) {
      address = TRY(session_address());
    } else {
      std::string token = TRY(cloud::speech_token(settings));
      address = direct_address(settings, token);
    }
    SocketAddress where = TRY(parse_socket_address(address));
    // With 700 ms of extra and 750 ms already gone, 3000 + 700 - 750 leaves 2950 ms. With no extra
    // and 2900 ms gone only 100 ms would remain, so the floor of 300 ms applies.
    base::Duration timeout = kConnectBudget + state.connect_extra - now();
    if (timeout <= kMinConnectTimeout) timeout = kMinConnectTimeout;
    return Socket::open(where, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  }

  void connect() {
    auto opened = open();
    if (!opened) {
      log(opened.error());
      run(stream_fail(state, opened.error()));
      return;
    }
    socket = std::move(*opened);
    wake.attach(socket.get());
    result.connect_ms = millis(now());
    // The watchdog sees the time spent connecting before the state machine is told of the
    // connection.
    run(stream_watchdog(state, now()));
    run(stream_connected(state, now()));
    // Taken after the connected actions have been carried out, so first_turn_ms leaves out the
    // time they needed.
    socket_opened_at = clock.now();
  }

  // Text that is not a JSON object, or whose type is missing or not handled here, gives no event
  // and is skipped without failing the session.
  std::optional<StreamEvent> event_of(const std::string& text) {
    auto parsed = base::parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const base::Json& j = *parsed;
    auto type = base::json_string(j.value("type", base::Json()));
    if (!type) return std::nullopt;
    if (*type == "Begin") {
      std::string model = "?";
      if (const base::Json* c = base::json_member(j, "configuration"); c && c->is_object())
        model = base::json_string(c->value("model", base::Json())).value_or("?");
      log(fmt::format("Begin model {}", model));
      return event::Begin{};
    }
    if (*type == "SpeechStarted") return event::SpeechStarted{};
    if (*type == "Turn") {
      if (!result.first_turn_ms) result.first_turn_ms = millis(clock.now() - socket_opened_at);
      // The two flags have opposite defaults. A missing end_of_turn counts as not ended, while
      // only an explicit false in turn_is_formatted holds a turn back. An ended turn without the
      // second flag is therefore Final, and one with it false is Partial.
      bool end = j.value("end_of_turn", base::Json()) == base::Json(true);
      bool not_formatted = j.value("turn_is_formatted", base::Json()) == base::Json(false);
      if (!end || not_formatted) return event::Partial{};
      return event::Final{base::trim(base::json_string(j.value("transcript", base::Json())).value_or(""))};
    }
    if (*type == "Termination") return event::Termination{};
    if (*type == "Error") {
      auto text = base::json_string(j.value("error", base::Json()));
      if (!text) text = base::json_string(j.value("message", base::Json()));
      std::string message = base::clip_outside_text(text.value_or("error"));
      log(fmt::format("server error {}", message));
      return event::Error{message};
    }
    return std::nullopt;
  }

  // The search for the backup notice works on the raw text and comes before parsing, so it takes
  // effect even if the message then yields no event.
  void decode(const std::string& text, Actions& out) {
    if (text.find("\"Engine\"") != std::string::npos && text.find("backup") != std::string::npos) {
      result.engine = "backup";
      log("the relay is using its backup speech engine");
    }
    auto ev = event_of(text);
    if (!ev) return;
    auto produced = stream_event(state, now(), std::move(*ev));
    out.insert(out.end(), produced.begin(), produced.end());
  }

  // Decodes every message that has already arrived, without waiting.
  void read_socket(Actions& out) {
    // Sleeps in place of reading, so the server's messages stay unread and the deadlines have to
    // end the session.
    if (fake_stall) {
      clock.sleep_for(100ms);
      return;
    }
    for (;;) {
      Socket::Incoming in;
      auto status = socket->read(in, 0ms);
      if (status == Socket::Read::Idle) return;
      if (status == Socket::Read::Failed) {
        drop_socket();
        // Once the phase is Done the outcome is settled, so a socket that fails afterwards is only
        // dropped.
        if (state.phase != StreamPhase::Done) {
          auto produced = stream_fail(state, fmt::format("socket: {}", in.error));
          out.insert(out.end(), produced.begin(), produced.end());
        }
        return;
      }
      if (in.text) decode(in.data, out);
    }
  }

  // Writes each sample low byte first whatever the host's byte order: -2 is 0xFFFE and goes out as
  // FE FF. A recording of 40,000 samples becomes frames of 16,000, 16,000 and 8,000. The first
  // failed frame stops the rest.
  bool send_audio(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < samples.size(); at += kMaxFrameSamples) {
      std::size_t n = std::min(kMaxFrameSamples, samples.size() - at);
      bytes.resize(n * 2);
      for (std::size_t i = 0; i < n; ++i) {
        auto v = static_cast<std::uint16_t>(samples[at + i]);
        bytes[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
      }
      if (!socket->send_binary(bytes)) return false;
    }
    return true;
  }

  // Carries the actions out in order; a failed audio send fails the session,
  // so the whole recording is uploaded instead of a shortened transcript.
  void run(Actions actions) {
    std::deque<StreamAction> queue(std::make_move_iterator(actions.begin()), std::make_move_iterator(actions.end()));
    while (!queue.empty()) {
      StreamAction a = std::move(queue.front());
      queue.pop_front();
      if (auto* audio_action = std::get_if<action::Audio>(&a)) {
        if (!socket || audio_action->samples.empty()) continue;
        if (send_audio(audio_action->samples)) continue;
        // The error text is copied before drop_socket destroys its owner. The failure's actions
        // join the back of the queue, and the socket actions ahead of them are passed over because
        // there is no socket any more.
        std::string why = fmt::format("socket: {}", socket->last_error());
        drop_socket();
        for (auto& more : stream_fail(state, why)) queue.push_back(std::move(more));
      } else if (std::holds_alternative<action::ForceEndpoint>(a)) {
        if (socket) socket->send_text(R"({"type":"ForceEndpoint"})");
      } else if (std::holds_alternative<action::Terminate>(a)) {
        if (socket) socket->send_text(R"({"type":"Terminate"})");
      } else if (auto* f = std::get_if<action::Finished>(&a)) {
        // Measures the wait the person notices, from key-up to the final text.
        result.final_ms = millis(clock.now() - key_up_at);
        result.result = f->text;
        outcome = true;
      } else if (auto* e = std::get_if<action::Failed>(&a)) {
        result.result = std::unexpected(e->text);
        outcome = true;
      }
    }
  }

  // Chunks are drained before control messages, so a key-up is handled after the audio already
  // queued. The actions are collected and run only once the channels, the socket and the watchdog
  // have all had their turn.
  void pass() {
    base::Duration t = now();
    Actions out;
    auto take = [&](Actions more) { out.insert(out.end(), more.begin(), more.end()); };
    while (auto chunk = audio.try_recv()) take(stream_audio(state, std::move(*chunk)));
    while (auto message = control.try_recv()) {
      // A message with a value is the key-up and carries the whole recording; an empty one is the
      // cancel sent by stream_cancel.
      if (*message) {
        key_up_at = clock.now();
        take(stream_key_up(state, t, **message));
      } else {
        take(stream_close(state));
      }
    }
    // A caller that drops its StreamSession without cancelling ends the session too, instead of
    // leaving the thread running.
    if (control.senders_gone()) take(stream_close(state));
    if (socket) read_socket(out);
    take(stream_watchdog(state, now()));
    run(std::move(out));
  }

  // Sleeps until whichever comes first: a chunk or a message on a channel, a
  // frame on the socket, or the state machine's next deadline.
  void idle() {
    if (socket && fake_stall) return;  // the pass slept already
    base::MonoTime until = clock.now() + kMostIdle;
    // If the next deadline is 400 ms away the wait is at most 400 ms; with none, or a later one,
    // it is one second.
    if (auto d = stream_next_deadline(state)) until = std::min(until, start + *d);
    base::Duration slice = clock.real_slice(until);
    if (slice <= base::Duration::zero()) return;
    // The wait has to match what is attached to Wake: with a socket, both its frames and channel
    // signals end the wait; without one, only the condition variable does.
    if (socket) {
      socket->wait(slice);
    } else {
      wake.wait(slice);
    }
  }

  StreamResult finish() {
    if (socket) {
      socket->send_text(R"({"type":"Terminate"})");
      socket->close();
      drop_socket();
    }
    // Reaching Done without a Finished or Failed action means the session was closed early, so the
    // placeholder result is replaced by "cancelled".
    if (!outcome) result.result = std::unexpected(std::string("cancelled"));
    return std::move(result);
  }

  StreamResult go() {
    const char* stall = std::getenv("VESK_FAKE_STALL");
    fake_stall = stall && std::string_view(stall) == "1";
    connect();
    while (state.phase != StreamPhase::Done) {
      pass();
      if (state.phase != StreamPhase::Done) idle();
    }
    return finish();
  }
};

}  // namespace

StreamResult stream_no_result() { return StreamResult{std::unexpected(std::string("no result"))}; }

std::string session_lane() {
  std::lock_guard lock(lane_mutex);
  return lane;
}

StreamResult stream_session_run(const config::Config& settings, bool account, base::Receiver<AudioChunk>& audio,
                                base::Receiver<ControlMessage>& control, base::MonoTime start, base::Clock& clock) {
  Session session{settings, account, audio, control, start, clock};
  return session.go();
}

StreamSession stream_start(const config::Config& settings) { return stream_start(settings, base::system_clock()); }

StreamSession stream_start(const config::Config& settings, base::Clock& clock) {
  // The thread can outlive the caller's settings, so it gets its own copy. The clock is captured
  // by reference and must live until the session ends.
  config::Config copy = settings;
  bool account = cloud::sign_in_mode(copy) == "account";
  auto [audio_tx, audio_rx] = base::channel<AudioChunk>();
  auto [control_tx, control_rx] = base::channel<ControlMessage>();
  auto [result_tx, result_rx] = base::channel<StreamResult>();
  // Read on the caller's thread, so any delay in starting the background thread counts against the
  // connection budget.
  base::MonoTime start = clock.now();
  base::start_background([copy = std::move(copy), account, audio_rx = std::move(audio_rx),
                          control_rx = std::move(control_rx), result_tx = std::move(result_tx), start,
                          &clock]() mutable {
    StreamResult r = stream_no_result();
    try {
      r = stream_session_run(copy, account, audio_rx, control_rx, start, clock);
    } catch (const std::exception& e) {
      base::log_line(fmt::format("stream: session stopped: {}", e.what()));
      r.result = std::unexpected(fmt::format("internal: {}", e.what()));
    }
    // Placed after the catch so that a session stopped by a standard exception still sends a
    // result to the waiting receiver.
    result_tx.send(std::move(r));
  });
  return StreamSession{std::move(audio_tx), std::move(control_tx), std::move(result_rx)};
}

// Only queues the request; the session closes on its next pass, and the result still arrives on
// the result channel.
void stream_cancel(StreamSession& session) { session.control.send(std::nullopt); }

}  // namespace stream
