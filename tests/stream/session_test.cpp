/*
 * Runs streaming sessions against a scripted relay and checks the result, the frames that reached
 * the relay and the log. Some tests start a session in the background and feed its audio and
 * control channels; others queue the input first and run the session on the test's own thread.
 * Time limits are measured on a fake clock, so a limit passes when the clock is moved, while short
 * real sleeps give the loop a chance to notice. The usual order is to wait until the relay has
 * recorded a step and only then move the clock or send the key-up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "cloud/cloud.h"
#include "stream/stream.h"
#include "support/relay_fixture.h"

namespace stream {
namespace {

using namespace std::chrono_literals;
using support::HttpAnswer;
using support::HttpExchange;
using support::Record;
using support::StreamScript;
namespace frames = support::frames;

class Session : public support::RelayTest {
 protected:
  base::FakeClock clock;

  StreamSession start(const config::Config& c) { return stream_start(c, clock); }
  StreamSession start() { return start(settings()); }

  // The count covers what the relay has recorded since the records were last cleared, not just
  // what arrives after the call. Tests that loop over rows therefore clear the records first, or
  // an earlier row would satisfy the wait.
  bool wait_kind(Record::Kind kind, std::size_t count = 1) {
    return relay->wait_for([&](const std::vector<Record>& rs) {
      return static_cast<std::size_t>(std::count_if(rs.begin(), rs.end(), [&](const Record& r) { return r.kind == kind; })) >= count;
    });
  }
  // Looks for the type name with its quotes anywhere in the text frame, without parsing the JSON.
  bool wait_text(const std::string& type, std::size_t count = 1) {
    return relay->wait_for([&](const std::vector<Record>& rs) {
      std::size_t n = 0;
      for (const auto& r : rs)
        if (r.kind == Record::Kind::WsText && r.data.find("\"" + type + "\"") != std::string::npos) ++n;
      return n >= count;
    });
  }
  // The 10 s are real time and only bound a hang. ASSERT cannot be used in a function that returns
  // a value, so a missing result is noted as a failure and replaced by a stand-by result that the
  // caller can still inspect.
  static StreamResult result_of(StreamSession& s) {
    auto r = s.result.recv_for(10s);
    EXPECT_EQ(r.status, base::RecvStatus::Value);
    return r.value ? std::move(*r.value) : stream_no_result();
  }
  // Lets the session loop run a few passes (each waits up to 100 ms on the socket).
  static void let_passes_run() { std::this_thread::sleep_for(250ms); }
  // Folds success and failure into one string, so a single comparison covers both and a wrong
  // outcome shows its text.
  static std::string error_of(const StreamResult& r) { return r.result ? "<ok: " + *r.result + ">" : r.result.error(); }
};

TEST_F(Session, DirectSessionStreamsCommitsAndReportsTheTranscript) {
  config::Config c = settings();
  // The 51-character word and the blank one must not reach the query below, which lists only alpha
  // and beta.
  c.words = {"alpha", "beta", std::string(51, 'x'), "  "};
  StreamSession s = start(c);
  // The chunks are filled with -2, -1 and 0, so the bytes of a frame tell which chunk it came
  // from.
  for (int i = 0; i < 3; ++i) s.audio.send(AudioChunk(kChunkSamples, static_cast<std::int16_t>(-2 + i)));
  ASSERT_TRUE(wait_kind(Record::Kind::WsBinary, 3));
  // The key-up carries the whole recording, here 4810 samples. Three chunks of 1600 are already
  // out, so only the last 10 samples remain to be sent. Filling the recording with 5 shows that
  // the tail comes from it and that the earlier part is not sent again.
  s.control.send(Recording(3 * kChunkSamples + 10, 5));
  StreamResult r = result_of(s);
  ASSERT_TRUE(r.result) << error_of(r);
  EXPECT_EQ(*r.result, "hello world");
  EXPECT_TRUE(r.connect_ms);
  EXPECT_TRUE(r.final_ms);
  EXPECT_TRUE(r.first_turn_ms);
  // No /session request is made in direct mode, so there is no time to report for it.
  EXPECT_FALSE(r.session_ms);
  EXPECT_FALSE(r.engine);

  // Waiting for the close ensures that the final Terminate is among the records before they are
  // compared.
  ASSERT_TRUE(wait_kind(Record::Kind::WsClosed));
  auto recs = relay->records();
  auto open = std::find_if(recs.begin(), recs.end(), [](const Record& x) { return x.kind == Record::Kind::WsOpen; });
  ASSERT_NE(open, recs.end());
  EXPECT_EQ(open->http.path, "/v3/ws");
  // The last parameter is the URL-encoded JSON array ["alpha","beta"].
  EXPECT_EQ(open->http.query,
            "token=tok-1&speech_model=universal-3-6-pro&sample_rate=16000&encoding=pcm_s16le"
            "&keyterms_prompt=%5B%22alpha%22%2C%22beta%22%5D");
  std::vector<std::string> audio;
  for (const auto& x : recs)
    if (x.kind == Record::Kind::WsBinary) audio.push_back(x.data);
  ASSERT_EQ(audio.size(), 4u);
  EXPECT_EQ(audio[0].size(), 3200u);
  EXPECT_EQ(audio[0].substr(0, 2), std::string("\xFE\xFF", 2));  // -2 little-endian
  EXPECT_EQ(audio[3].size(), 1600u);                               // 10 samples padded to 800
  EXPECT_EQ(audio[3].substr(0, 2), std::string("\x05\x00", 2));
  EXPECT_EQ(relay->ws_texts(), (std::vector<std::string>{R"({"type":"ForceEndpoint"})", R"({"type":"Terminate"})"}));
  // The token travels in the socket address, so logging that address would expose it.
  EXPECT_EQ(log_text().find("tok-1"), std::string::npos);
}

TEST_F(Session, AccountModeOpensTheSocketFromSession) {
  config::Config c = settings();
  c.words = {"alpha", "  ", std::string(51, 'x')};
  auto [audio_tx, audio_rx] = base::channel<AudioChunk>();
  auto [control_tx, control_rx] = base::channel<ControlMessage>();
  // No chunk is ever put in the audio channel, so the recording in this message is the session's
  // only source of sound.
  control_tx.send(Recording(kChunkSamples, 1));  // key-up during the opening
  StreamResult r = stream_session_run(c, true, audio_rx, control_rx, clock.now(), clock);
  ASSERT_TRUE(r.result) << error_of(r);
  EXPECT_EQ(*r.result, "hello world");
  EXPECT_EQ(r.engine, "primary");
  EXPECT_TRUE(r.session_ms);
  EXPECT_EQ(session_lane(), "a");
  auto sess = relay->requests("/session");
  ASSERT_EQ(sess.size(), 1u);
  // The 51-character word is dropped here too, but the blank one is passed on, unlike in the
  // direct query.
  EXPECT_EQ(sess[0].body, R"({"languages":["en"],"chain":false,"words":["alpha","  "]})");
  EXPECT_EQ(sess[0].header("authorization"), "Bearer own-key");
  // Account mode authorises itself on /session and must not fetch a speech token as well.
  EXPECT_TRUE(relay->requests("/token").empty());
  auto recs = relay->records();
  auto open = std::find_if(recs.begin(), recs.end(), [](const Record& x) { return x.kind == Record::Kind::WsOpen; });
  ASSERT_NE(open, recs.end());
  EXPECT_EQ(open->http.target, "/s/1");
}

TEST_F(Session, OpeningFailuresAreReportedAtKeyUp) {
  // One failing answer per row: account picks the mode, path is the request that gets the answer,
  // and requests is how often it may be asked, which shows that nothing is retried.
  struct Row {
    const char* name;
    bool account;
    std::string path;
    HttpAnswer answer;
    // A leading "!" asks for a prefix match: "!connect: " accepts any error that starts with
    // "connect: ", since the rest depends on the system.
    std::string expect;
    std::size_t requests;
  } rows[] = {
      {"ws:// address", true, "/session", HttpAnswer::json({{"ws", "ws://127.0.0.1/s"}}), "relay sent no socket address", 1},
      {"no address", true, "/session", HttpAnswer::json({{"lane", "b"}}), "relay sent no socket address", 1},
      {"session 401 is not retried", true, "/session", HttpAnswer::json(401, base::Json::object()), "relay answered 401", 1},
      {"token refused", false, "/token", HttpAnswer::json(500, {{"error", "busy"}}), "relay answered 500 busy", 1},
      {"socket refused", false, "/token",
       HttpAnswer::json({{"token", "secret-token"}, {"expires_in", 3600}, {"ws", "wss://127.0.0.1:1/v3/ws"}}),
       "!connect: ", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    relay->clear_records();
    // A token remembered from an earlier row or test would make the request to /token unnecessary,
    // and the count of 1 would not be met.
    cloud::forget_speech_token();
    relay->set_handler(row.path, [&](const HttpExchange&) { return row.answer; });
    auto [audio_tx, audio_rx] = base::channel<AudioChunk>();
    auto [control_tx, control_rx] = base::channel<ControlMessage>();
    // The failure is reported at key-up, so the message is queued before the session runs on this
    // thread.
    control_tx.send(Recording(kChunkSamples, 1));
    base::FakeClock auto_clock(true);
    StreamResult r = stream_session_run(settings(), row.account, audio_rx, control_rx, auto_clock.now(), auto_clock);
    ASSERT_FALSE(r.result);
    if (row.expect.starts_with("!")) {
      EXPECT_TRUE(r.result.error().starts_with(row.expect.substr(1))) << r.result.error();
    } else {
      EXPECT_EQ(r.result.error(), row.expect);
    }
    EXPECT_EQ(relay->requests(row.path).size(), row.requests);
    EXPECT_NE(log_text().find("stream: " + r.result.error()), std::string::npos);
  }
  // Checked after the loop, because the last row hands out this token and then fails to connect
  // with it.
  EXPECT_EQ(log_text().find("secret-token"), std::string::npos);
}

TEST_F(Session, SocketOpenedAfterTheDeadlineSendsNoAudioAndFailsAtKeyUp) {
  StreamScript script;
  script.hold_handshake = true;
  relay->set_stream_script(script);
  StreamSession s = start();
  // The clock may move only once the handshake is under way, so that the time passes during the
  // connect itself.
  ASSERT_TRUE(wait_kind(Record::Kind::WsUpgrade));
  // The connect limit is 3 s without a session request, so the socket opens half a second too
  // late.
  clock.advance(3500ms);
  s.audio.send(AudioChunk(kChunkSamples, 1));
  relay->release_handshake();
  ASSERT_TRUE(wait_kind(Record::Kind::WsOpen));
  // Gives the loop time to send the waiting chunk if it wrongly would; without this pause the
  // count of zero frames would prove little.
  let_passes_run();
  s.control.send(Recording(kChunkSamples, 1));
  StreamResult r = result_of(s);
  EXPECT_EQ(error_of(r), "connect timeout");
  ASSERT_TRUE(wait_kind(Record::Kind::WsClosed));
  EXPECT_EQ(relay->ws_audio_frames(), 0u);
  // The late socket is only told to end; no ForceEndpoint goes out because nothing was streamed.
  EXPECT_EQ(relay->ws_texts(), (std::vector<std::string>{R"({"type":"Terminate"})"}));
}

// The limit is 3 s plus the time the session request took, with at most 2 s added. A request of
// 1.5 s gives 4.5 s, and one of 2.5 s gives 5 s rather than 5.5 s. Opening exactly at the limit is
// already late.
TEST_F(Session, SlowSessionRequestMovesTheConnectDeadlineByAtMostTwoSeconds) {
  struct Row {
    const char* name;
    std::chrono::milliseconds session_takes;
    std::chrono::milliseconds opens_at;
    std::string expect;
  } rows[] = {
      {"1.5 s: open at 4.4 s is in time", 1500ms, 4400ms, "<ok: hello world>"},
      {"1.5 s: open at 4.5 s is late", 1500ms, 4500ms, "connect timeout"},
      {"2.5 s: capped, open at 4.9 s is in time", 2500ms, 4900ms, "<ok: hello world>"},
      {"2.5 s: capped, open at 5 s is late", 2500ms, 5000ms, "connect timeout"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    relay->clear_records();
    base::FakeClock c;
    relay->set_handler("/session", [&](const HttpExchange&) {
      // Moving the clock inside the handler makes the request appear to last exactly this long,
      // with no real waiting.
      c.advance(row.session_takes);
      return HttpAnswer::json({{"ws", relay->ws_url("/s/1")}, {"engine", "primary"}});
    });
    StreamScript script;
    script.hold_handshake = true;
    relay->set_stream_script(script);
    auto [audio_tx, audio_rx] = base::channel<AudioChunk>();
    auto [control_tx, control_rx] = base::channel<ControlMessage>();
    base::MonoTime t0 = c.now();
    // The session blocks the test's thread, so a second one plays the slow network and the key-up.
    // It is declared after the clock and channels it uses, and so is joined before they are
    // destroyed.
    std::jthread opener([&] {
      bool upgraded = wait_kind(Record::Kind::WsUpgrade);
      // The opening time counts from t0, so what the session request used up is subtracted: 4400
      // ms less 1500 ms leaves 2900 ms to advance.
      c.advance(row.opens_at - (c.now() - t0));
      relay->release_handshake();
      if (!upgraded || !wait_kind(Record::Kind::WsOpen)) {
        c.advance(10s);  // lets a session without a socket reach its end
        control_tx.send(std::nullopt);
        return;
      }
      let_passes_run();
      control_tx.send(Recording(kChunkSamples, 1));
    });
    StreamResult r = stream_session_run(settings(), true, audio_rx, control_rx, t0, c);
    EXPECT_EQ(error_of(r), row.expect);
    // The reported time is the full one, 2500 ms in the capped rows, even though the deadline
    // moved by just 2000 ms.
    EXPECT_EQ(r.session_ms, static_cast<std::uint64_t>(row.session_takes.count()));
  }
}

TEST_F(Session, NoBeginForMoreThanFourSecondsStalls) {
  StreamScript script;
  script.silent = true;
  relay->set_stream_script(script);
  StreamSession s = start();
  s.audio.send(AudioChunk(kChunkSamples, 1));
  // Audio goes out before any Begin has arrived, so the first chunk is seen although the service
  // stays silent.
  ASSERT_TRUE(wait_kind(Record::Kind::WsBinary));
  clock.advance(4100ms);
  let_passes_run();
  s.audio.send(AudioChunk(kChunkSamples, 1));
  s.control.send(Recording(2 * kChunkSamples, 1));
  EXPECT_EQ(error_of(result_of(s)), "stalled");
  // The second chunk was queued after the stall had been noticed and must not be sent.
  EXPECT_EQ(relay->ws_audio_frames(), 1u);
}

TEST_F(Session, FakeStallStopsReadingOnlyForTheValueOne) {
  // The second value shows that being set is not enough: with "true" the session runs normally.
  for (const char* value : {"1", "true"}) {
    SCOPED_TRACE(value);
    relay->clear_records();
    ::setenv("VESK_FAKE_STALL", value, 1);
    // The stalled loop sleeps 100 ms a pass; this clock moves by each sleep.
    base::FakeClock moving(true);
    base::MonoTime t0 = moving.now();
    StreamSession s = stream_start(settings(), moving);
    s.audio.send(AudioChunk(kChunkSamples, 1));  // waits in the channel during the opening
    // The chunk arrives for both values, since the simulated stall stops the reading and not the
    // sending.
    ASSERT_TRUE(wait_kind(Record::Kind::WsBinary));
    if (std::string_view(value) == "1") {
      // Past the 4 s limit on the session's clock before the key-up arrives; the
      // real wait only bounds a hang, the session's own sleeps move the clock.
      auto give_up = std::chrono::steady_clock::now() + 20s;
      while (moving.now() - t0 < 5s && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
      ASSERT_GE(moving.now() - t0, 5s);
    } else {
      let_passes_run();
    }
    s.control.send(Recording(kChunkSamples, 1));
    StreamResult r = result_of(s);
    ::unsetenv("VESK_FAKE_STALL");
    EXPECT_EQ(error_of(r), std::string_view(value) == "1" ? "stalled" : "<ok: hello world>");
  }
}

TEST_F(Session, NoFinalWithinFourSecondsOfKeyUpIsACommitTimeout) {
  StreamScript script;
  // An empty list means that the relay answers the ForceEndpoint with nothing.
  script.on_force_endpoint = {};
  relay->set_stream_script(script);
  StreamSession s = start();
  s.audio.send(AudioChunk(kChunkSamples, 1));
  ASSERT_TRUE(wait_kind(Record::Kind::WsBinary));
  s.control.send(Recording(kChunkSamples, 1));
  // Once the commit is out, the session has taken its key-up time from the standing clock, so the
  // advances below count from that moment.
  ASSERT_TRUE(wait_text("ForceEndpoint"));
  clock.advance(3900ms);
  let_passes_run();
  EXPECT_EQ(s.result.try_recv(), std::nullopt);
  // This brings the total to exactly 4 s, which already counts as expired.
  clock.advance(100ms);
  EXPECT_EQ(error_of(result_of(s)), "commit timeout");
}

TEST_F(Session, TurnsInHandSettleHalfASecondAfterTerminate) {
  StreamScript script;
  script.on_open = {frames::begin(), frames::turn("one", true), frames::turn("two", true, std::nullopt)};
  script.on_first_audio = {};
  script.on_force_endpoint = {};
  // With no reply to the Terminate either, only the settle time can end the session.
  script.on_terminate = {};
  relay->set_stream_script(script);
  StreamSession s = start();
  ASSERT_TRUE(wait_kind(Record::Kind::WsOpen));
  // Both turns have to be read before the key-up, or they would not be in hand when it arrives.
  let_passes_run();
  s.control.send(Recording{});
  ASSERT_TRUE(wait_text("Terminate"));
  let_passes_run();
  // The two advances bracket the limit: nothing at 499 ms, a result at 500 ms. The clock stood
  // still between key-up and Terminate, so final_ms is exactly 500.
  clock.advance(499ms);
  let_passes_run();
  EXPECT_EQ(s.result.try_recv(), std::nullopt);
  clock.advance(1ms);
  StreamResult r = result_of(s);
  EXPECT_EQ(error_of(r), "<ok: one two>");
  EXPECT_EQ(r.final_ms, 500u);
}

TEST_F(Session, CancelSendsTerminateTwiceAndClosesTheSocket) {
  StreamSession s = start();
  // Cancelling before the socket is open would leave no connection on which to see the Terminate
  // frames.
  ASSERT_TRUE(wait_kind(Record::Kind::WsOpen));
  stream_cancel(s);
  EXPECT_EQ(error_of(result_of(s)), "cancelled");
  ASSERT_TRUE(wait_kind(Record::Kind::WsClosed));
  // Both frames stem from the single cancel above; the second call comes after this check.
  EXPECT_EQ(relay->ws_texts(), (std::vector<std::string>{R"({"type":"Terminate"})", R"({"type":"Terminate"})"}));
  stream_cancel(s);  // the session is gone: nothing happens
}

TEST_F(Session, DroppedSocketFailsSoTheRecordingIsUploaded) {
  StreamScript script;
  // The relay cuts the connection after the first audio frame.
  script.drop_after_audio = 1;
  relay->set_stream_script(script);
  // Without a socket the loop sleeps 50 ms a pass; this clock moves by each sleep.
  base::FakeClock moving(true);
  StreamSession s = stream_start(settings(), moving);
  s.audio.send(AudioChunk(kChunkSamples, 1));
  ASSERT_TRUE(wait_kind(Record::Kind::WsClosed));
  let_passes_run();
  // The recording is twice as long as what was streamed, so its second half never had a socket to
  // go out on. The result must be an error and not a partial transcript.
  s.control.send(Recording(kChunkSamples * 2, 1));
  StreamResult r = result_of(s);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().starts_with("socket: ")) << r.result.error();
}

TEST_F(Session, ServiceMessages) {
  // The relay sends on_open as soon as the socket is open. The expected text is in the form of
  // error_of, and log_count is how often the log line must occur. An error that is not a string,
  // such as 3, is reported as the plain word "error"; without that field the message is used. Each
  // backup marker is logged, so two of them give two lines.
  struct Row {
    const char* name;
    std::vector<std::string> on_open;
    std::string expect;
    std::optional<std::string> engine;
    std::string log;
    std::size_t log_count;
  } rows[] = {
      {"error with text", {frames::begin(), frames::error("busy")}, "server error: busy", {}, "stream: server error busy", 1},
      {"error without text", {frames::begin(), R"({"type":"Error","error":3})"}, "server error: error", {}, "stream: server error error", 1},
      {"error from message", {frames::begin(), R"({"type":"Error","message":"m"})"}, "server error: m", {}, "stream: server error m", 1},
      {"termination before key-up", {frames::begin(), frames::termination()}, "server ended the session", {}, "stream: Begin model test-model", 1},
      {"backup marker twice", {frames::backup_marker(), frames::begin(), frames::backup_marker()}, "<ok: hello world>", "backup",
       "stream: the relay is using its backup speech engine", 2},
      {"garbage and unknown types", {"}{ nope", R"({"type":7})", R"({"type":"Other"})", frames::begin()}, "<ok: hello world>", {},
       "stream: Begin model test-model", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each row with an empty log, so the count below is not raised by earlier rows.
    std::filesystem::remove(data_dir / "vesk.log");
    relay->clear_records();
    StreamScript script;
    script.on_open = row.on_open;
    relay->set_stream_script(script);
    StreamSession s = start();
    s.audio.send(AudioChunk(kChunkSamples, 1));
    ASSERT_TRUE(wait_kind(Record::Kind::WsBinary));
    // The opening frames are to be read before the key-up, so that an error or termination among
    // them meets a session that is still recording.
    let_passes_run();
    s.control.send(Recording(kChunkSamples, 1));
    StreamResult r = result_of(s);
    EXPECT_EQ(error_of(r), row.expect);
    EXPECT_EQ(r.engine, row.engine);
    std::string log = log_text();
    std::size_t n = 0;
    for (auto p = log.find(row.log); p != std::string::npos; p = log.find(row.log, p + 1)) ++n;
    EXPECT_EQ(n, row.log_count) << log;
  }
}

}  // namespace
}  // namespace stream
