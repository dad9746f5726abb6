// Every request's time limit covers its name lookup: with a resolver that
// never answers, the health check, the clean-up and a Stop end in their time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/channel.h"
#include "base/clock.h"
#include "cloud/cloud.h"
#include "cloud/http.h"
#include "stream/socket.h"
#include "stream/stream.h"
#include "support/relay_fixture.h"
#include "support/scoped_env.h"
#include "tidy/tidy.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A resolver that answers "silent.test" never (until the test ends) and every
// other name with the loopback address.
class SilentResolver : public support::RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    // The lambda keeps its own shared_ptr to the gate, so a lookup still blocked when the fixture
    // object is destroyed waits on a live mutex and condition variable.
    set_host_lookup_for_tests(
        [gate = gate_](const std::string& host, const std::string&) -> base::Result<std::vector<std::string>> {
          if (host != "silent.test") return std::vector<std::string>{"127.0.0.1"};
          std::unique_lock lock(gate->m);
          // The wait gives up the mutex and tests the flag again on waking, so several lookups can
          // block here together, and one that starts after the gate opens returns at once.
          gate->cv.wait(lock, [&] { return gate->open; });
          return base::fail("released");
        });
    silent_url = fmt::format("https://silent.test:{}", relay->port());
  }
  void TearDown() override {
    {
      // The flag changes under the mutex; otherwise a lookup that had just read false could miss
      // the notification and sleep on.
      std::lock_guard lock(gate_->m);
      gate_->open = true;
    }
    gate_->cv.notify_all();
    set_host_lookup_for_tests({});
    RelayTest::TearDown();
  }

  // How long fn took, in real time.
  template <typename F>
  static std::chrono::milliseconds timed(F&& fn) {
    const auto start = Steady::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
  }

  std::string silent_url;

 private:
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(SilentResolver, a_lookup_ends_at_its_limit_and_names_stay_answerable) {
  auto took = timed([] {
    auto none = lookup_host("silent.test", "443", 200ms);
    // A failed ASSERT leaves only this lambda, so the time checks after it still run.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "could not resolve silent.test: no answer within 200 ms");
  });
  // The lower bound shows that the limit was waited out, not that the lookup failed early; the
  // upper one leaves slack for a busy machine.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  auto literal = lookup_host("::1", "443", 200ms);
  ASSERT_TRUE(literal) << literal.error();
  EXPECT_EQ(*literal, std::vector<std::string>{"::1"});
  // The first lookup is still held at the gate here, so this answer shows that one stuck name does
  // not block the next.
  auto named = lookup_host("relay.test", "443", 200ms);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, std::vector<std::string>{"127.0.0.1"});
}

TEST_F(SilentResolver, the_health_check_ends_within_its_5_s) {
  // Held in an optional so that the silent address can be dropped halfway, before the second
  // override of the same variable is made.
  std::optional<support::ScopedEnv> url;
  url.emplace("VESK_RELAY_URL", silent_url.c_str());
  auto took = timed([&] {
    auto health = relay_health(silent_url);
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error(), "relay unreachable: could not resolve silent.test: no answer within 5000 ms");
  });
  EXPECT_LT(took, 6s);
  // A name that answers reaches the relay through the looked-up address.
  url.reset();
  support::ScopedEnv named("VESK_RELAY_URL", fmt::format("https://localhost:{}", relay->port()).c_str());
  auto health = relay_health("");
  EXPECT_TRUE(health) << health.error();
}

TEST_F(SilentResolver, the_clean_up_pastes_the_said_text_after_its_3_s) {
  support::ScopedEnv url("VESK_RELAY_URL", silent_url.c_str());
  std::string pasted;
  auto took =
      timed([&] { pasted = tidy::tidy_light("hello there", "casual", "Editor", "", settings(), std::nullopt); });
  // The failure does not reach the caller: the text comes back as it was said, and only the log
  // tells why.
  EXPECT_EQ(pasted, "hello there");
  EXPECT_LT(took, 4s);
  EXPECT_NE(log_text().find("tidy failed, pasting raw text: relay unreachable: could not resolve silent.test"),
            std::string::npos);
}

TEST_F(SilentResolver, a_stop_ends_the_session_within_the_session_requests_3_s) {
  support::ScopedEnv url("VESK_RELAY_URL", silent_url.c_str());
  use_account_mode();
  auto [audio_tx, audio_rx] = base::channel<stream::AudioChunk>();
  auto [control_tx, control_rx] = base::channel<stream::ControlMessage>();
  // Queued before the run, because stream_session_run keeps this thread until it returns.
  control_tx.send(stream::Recording(stream::kChunkSamples, 1));  // the Stop, as the key comes up
  stream::StreamResult r = stream::stream_session_run(settings(), true, audio_rx, control_rx,
                                                      base::system_clock().now(), base::system_clock());
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "relay unreachable: could not resolve silent.test: no answer within 3000 ms");
}

TEST_F(SilentResolver, the_speech_socket_counts_the_lookup_in_its_time) {
  auto took = timed([&] {
    auto opened = stream::Socket::open({"silent.test", std::to_string(relay->port()), "/v3/ws", true}, 300ms);
    ASSERT_FALSE(opened);
    // The error names the full 300 ms given to open, so the lookup draws on that limit and has no
    // longer one of its own.
    EXPECT_EQ(opened.error(), "could not resolve silent.test: no answer within 300 ms");
  });
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace cloud
