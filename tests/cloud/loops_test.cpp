#include <gtest/gtest.h>

#include <thread>

#include "bar_state/bar_state.h"
#include "cloud/cloud.h"
#include "cloud/sign_in.h"
#include "support/relay_fixture.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;
using Loops = support::RelayTest;

// Waits (real time) until the relay has seen n requests on path.
bool wait_requests(support::FakeRelay& relay, std::string_view path, std::size_t n,
                   std::chrono::milliseconds timeout = 5s) {
  return relay.wait_for(
      [&](const std::vector<support::Record>& rs) {
        std::size_t seen = 0;
        for (const auto& r : rs) seen += r.kind == support::Record::Kind::Http && r.http.path == path;
        return seen >= n;
      },
      timeout);
}

std::size_t relay_requests(const support::FakeRelay& relay) { return relay.requests("/token").size(); }

// Until the loop, done with its pass, sleeps on the fake clock: an advance made
// earlier would be taken into that sleep's deadline and lost.
void let_it_sleep(const base::FakeClock& clock) {
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
}

TEST_F(Loops, HealthChecksAtOnceThenEvery30sOr5sAfterAFailure) {
  base::FakeClock clock;
  relay->set_healthy(false);
  std::jthread loop([&](std::stop_token stop) { relay_health_thread(stop, bar::bar_replace_status, clock); });
  ASSERT_TRUE(wait_requests(*relay, "/health", 1));
  let_it_sleep(clock);
  clock.advance(5s);
  ASSERT_TRUE(wait_requests(*relay, "/health", 2));
  let_it_sleep(clock);  // the second answer is in hand before the relay turns healthy
  relay->set_healthy(true);
  clock.advance(5s);
  ASSERT_TRUE(wait_requests(*relay, "/health", 3));
  let_it_sleep(clock);
  clock.advance(29s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay->requests("/health").size(), 3u);
  let_it_sleep(clock);
  clock.advance(1s);
  EXPECT_TRUE(wait_requests(*relay, "/health", 4));
}

TEST_F(Loops, TokenRefreshFetchesOnlyWithACredentialAndWhenLow) {
  auto has = std::make_shared<std::atomic<bool>>(false);
  testing::set_sign_in_answers(SignInAnswers{
      [](const config::Config&) { return std::string("key"); },
      [](const config::Config&) -> base::Result<std::string> { return std::string("own-key"); },
      [has](const config::Config&) { return has->load(); },
      [] {},
  });
  relay->set_token("short", 100);  // under 120 s: every pass fetches
  base::FakeClock clock;
  // Passes of 30 s until the relay has seen n fetches (a pass may still be busy).
  auto passes_until = [&](std::size_t n) {
    for (int i = 0; i < 5; ++i) {
      let_it_sleep(clock);
      clock.advance(30s);
      if (wait_requests(*relay, "/token", n, 1s)) return true;
    }
    return false;
  };
  std::jthread loop([&](std::stop_token stop) { speech_token_refresh_loop(stop, clock); });
  let_it_sleep(clock);
  clock.advance(30s);
  let_it_sleep(clock);
  EXPECT_EQ(relay_requests(*relay), 0u);
  *has = true;
  ASSERT_TRUE(passes_until(1));
  ASSERT_TRUE(passes_until(2));
  let_it_sleep(clock);  // the second answer is in hand before the relay changes it
  relay->set_token("long", 3600);
  ASSERT_TRUE(passes_until(3));
  let_it_sleep(clock);
  std::size_t fetched = relay_requests(*relay);
  for (int i = 0; i < 3; ++i) {
    let_it_sleep(clock);
    clock.advance(30s);
  }
  let_it_sleep(clock);
  EXPECT_EQ(relay_requests(*relay), fetched);  // a long token is not fetched again
  EXPECT_GT(speech_token_seconds_left().value_or(0), 3500u);
}

}  // namespace
}  // namespace cloud
