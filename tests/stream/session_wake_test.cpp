// The session loop wakes for whatever comes first (an input, a frame, a
// deadline) and does not wait for the socket to fall silent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "stream/stream.h"
#include "support/relay_fixture.h"

namespace stream {
namespace {

using namespace std::chrono_literals;
using support::Record;
using support::StreamScript;
using support::WsPeer;
namespace frames = support::frames;

// A clock that stands still until told to jump; then every wait the loop asks
// for ends at once, at the very deadline it asked for.
class JumpClock final : public base::Clock {
 public:
  base::MonoTime now() const override {
    std::lock_guard lock(mutex_);
    return at_;
  }
  std::chrono::system_clock::time_point unix_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now() - base::MonoTime(1h));
  }
  bool sleep_for(base::Duration d, std::stop_token stop = {}) override {
    std::lock_guard lock(mutex_);
    at_ += std::chrono::duration_cast<base::MonoTime::duration>(d);
    return !stop.stop_requested();
  }
  base::Duration real_slice(base::MonoTime deadline) const override {
    std::lock_guard lock(mutex_);
    if (at_ >= deadline) return base::Duration::zero();
    if (!jumping) return 1ms;
    at_ = deadline;
    return base::Duration::zero();
  }
  std::atomic<bool> jumping{false};

 private:
  mutable std::mutex mutex_;
  mutable base::MonoTime at_{1h};
};

class SessionWake : public support::RelayTest {
 protected:
  bool wait_kind(Record::Kind kind, std::size_t count = 1) {
    return relay->wait_for([&](const std::vector<Record>& rs) {
      return static_cast<std::size_t>(
                 std::count_if(rs.begin(), rs.end(), [&](const Record& r) { return r.kind == kind; })) >= count;
    });
  }
  static std::string error_of(const StreamResult& r) { return r.result ? "<ok: " + *r.result + ">" : r.result.error(); }
  static StreamResult result_of(StreamSession& s) {
    auto r = s.result.recv_for(20s);
    EXPECT_EQ(r.status, base::RecvStatus::Value);
    return r.value ? std::move(*r.value) : stream_no_result();
  }

  // Sends a partial turn every 20 ms until the session sends something (or
  // 5 s pass); answers whether the session's frame ended the chatter.
  static bool chatter_until_the_session_speaks(WsPeer& peer) {
    auto give_up = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < give_up) {
      peer.send_text(frames::turn("more", false));
      std::this_thread::sleep_for(20ms);
      if (peer.has_incoming()) return true;
    }
    return false;
  }
};

TEST_F(SessionWake, KeyUpWhileFramesKeepArrivingCommitsAtOnce) {
  std::atomic<bool> committed_during_chatter{false};
  StreamScript script;
  script.on_frame = [&](WsPeer& peer, const Record& r) {
    if (r.kind == Record::Kind::WsBinary && r.data.size() == kChunkSamples * 2) {
      committed_during_chatter = chatter_until_the_session_speaks(peer);
    } else if (r.kind == Record::Kind::WsText && r.data.find("ForceEndpoint") != std::string::npos) {
      peer.send_text(frames::turn("said while talking", true));
    }
  };
  relay->set_stream_script(script);
  base::FakeClock clock;  // stands still: no time limit can decide anything here
  StreamSession s = stream_start(settings(), clock);
  s.audio.send(AudioChunk(kChunkSamples, 1));
  ASSERT_TRUE(wait_kind(Record::Kind::WsBinary));
  std::this_thread::sleep_for(100ms);  // the chatter is under way
  s.control.send(Recording(kChunkSamples + 10, 1));
  StreamResult r = result_of(s);
  EXPECT_EQ(error_of(r), "<ok: said while talking>");
  EXPECT_TRUE(committed_during_chatter) << "the key-up waited for the service to fall silent";
}

TEST_F(SessionWake, FinalTurnIsCarriedOutWhileFramesKeepArriving) {
  std::atomic<bool> closed_during_chatter{false};
  StreamScript script;
  script.on_frame = [&](WsPeer& peer, const Record& r) {
    if (r.kind == Record::Kind::WsText && r.data.find("ForceEndpoint") != std::string::npos) {
      peer.send_text(frames::turn("final", true));
      closed_during_chatter = chatter_until_the_session_speaks(peer);
    }
  };
  relay->set_stream_script(script);
  base::FakeClock clock;
  StreamSession s = stream_start(settings(), clock);
  s.audio.send(AudioChunk(kChunkSamples, 1));
  ASSERT_TRUE(wait_kind(Record::Kind::WsBinary));
  s.control.send(Recording(kChunkSamples, 1));
  StreamResult r = result_of(s);
  EXPECT_EQ(error_of(r), "<ok: final>");
  ASSERT_TRUE(wait_kind(Record::Kind::WsClosed));
  EXPECT_TRUE(closed_during_chatter) << "the final turn waited for the service to fall silent";
}

TEST_F(SessionWake, IdleSessionWakesForItsDeadline) {
  struct Row {
    const char* name;
    std::vector<std::string> on_open;
    std::string expect;
    base::Duration decided_after;  // since the key-up, on the session's clock
  } rows[] = {
      {"settle half a second after Terminate", {frames::begin(), frames::turn("one", true)}, "<ok: one>", 500ms},
      {"commit limit with speech pending", {frames::begin(), frames::speech_started()}, "commit timeout", 4s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamScript script;
    script.on_open = row.on_open;
    script.on_first_audio = {};
    script.on_force_endpoint = {};
    script.on_terminate = {};
    relay->set_stream_script(script);
    JumpClock clock;
    StreamSession s = stream_start(settings(), clock);
    ASSERT_TRUE(wait_kind(Record::Kind::WsOpen));
    std::this_thread::sleep_for(250ms);  // the opening frames are read on the standing clock
    base::MonoTime key_up = clock.now();
    s.control.send(Recording{});
    // Time moves only once the commit is out: before it, a jump could stall.
    ASSERT_TRUE(wait_kind(Record::Kind::WsText));
    clock.jumping = true;
    StreamResult r = result_of(s);
    EXPECT_EQ(error_of(r), row.expect);
    // The loop woke at the limit itself, not at some later poll.
    EXPECT_EQ(clock.now() - key_up, row.decided_after);
    if (r.result) {
      EXPECT_EQ(r.final_ms, 500u);
    }
    relay->clear_records();
  }
}

// utime + stime of this process, in clock ticks.
long cpu_ticks() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; rest >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return ticks;
}

TEST_F(SessionWake, IdleSessionDoesNotSpin) {
  StreamSession s = stream_start(settings());
  ASSERT_TRUE(wait_kind(Record::Kind::WsOpen));
  std::this_thread::sleep_for(200ms);  // Begin read; nothing is pending now
  long before = cpu_ticks();
  std::this_thread::sleep_for(1s);
  long used = cpu_ticks() - before;
  // A spinning loop burns most of the second; a waiting one next to nothing.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << used << " ticks in one idle second";
  stream_cancel(s);
  EXPECT_EQ(error_of(result_of(s)), "cancelled");
}

}  // namespace
}  // namespace stream
