/*
 * Drives the stream state machine with scripted inputs at chosen session times, so neither a
 * socket nor a clock is involved. Each step of a script becomes one call on the same StreamState,
 * and the actions it returns are compared with those the step expects; the phase is checked after
 * the last step. State carries over between steps, so their order is part of the case. Two further
 * tests look at committing the tail of a recording and at joining the turns.
 */
#include <gtest/gtest.h>

#include "stream/state_machine.h"

namespace stream {
namespace {

using namespace std::chrono_literals;
using base::Duration;

StreamAction audio(std::vector<std::int16_t> s) { return action::Audio{std::move(s)}; }
StreamAction force() { return action::ForceEndpoint{}; }
StreamAction terminate() { return action::Terminate{}; }
StreamAction finished(std::string t) { return action::Finished{std::move(t)}; }
StreamAction failed(std::string t) { return action::Failed{std::move(t)}; }

// Gives a state already connected at t; the actions returned by the connect are dropped here.
StreamState streaming_at(Duration t) {
  StreamState s;
  stream_connected(s, t);
  return s;
}

// The default value 7 differs from the 1 that chunks are filled with, so a check can tell samples
// taken from the recording from streamed ones.
Recording samples(std::size_t n, std::int16_t v = 7) { return Recording(n, v); }

// One step of a scripted session: an input at a session time.
struct Step {
  enum Kind { Connected, Audio, KeyUp, Event, Fail, Close, Watchdog } kind;
  Duration t{};
  StreamEvent ev = event::Begin{};
  // For KeyUp this is the length of the whole recording, not of its tail: after a chunk of 1600, a
  // key-up with 1600 leaves nothing to send.
  std::size_t n = 0;  // samples for Audio and KeyUp
  std::string text;   // Fail
  Actions expect;
};

// Leaves expect empty, so a connect that returns any action fails its script.
Step connected(Duration t) { return {Step::Connected, t}; }
Step chunk(std::size_t n, Actions e) { return {Step::Audio, {}, {}, n, {}, std::move(e)}; }
Step key_up(Duration t, std::size_t n, Actions e) { return {Step::KeyUp, t, {}, n, {}, std::move(e)}; }
Step ev(Duration t, StreamEvent e, Actions a = {}) { return {Step::Event, t, std::move(e), 0, {}, std::move(a)}; }
Step fail(std::string text, Actions e = {}) { return {Step::Fail, {}, {}, 0, std::move(text), std::move(e)}; }
Step close_(Actions e) { return {Step::Close, {}, {}, 0, {}, std::move(e)}; }
Step watch(Duration t, Actions e = {}) { return {Step::Watchdog, t, {}, 0, {}, std::move(e)}; }

struct Script {
  const char* name;
  // Copied into the state before the first step; with 1500 ms a connect at 4499 ms is still in
  // time.
  Duration connect_extra{};
  std::vector<Step> steps;
  StreamPhase end_phase;
};

// Audio, Fail and Close take no time, so t stays zero in those steps and has no effect.
Actions run(StreamState& s, const Step& step) {
  switch (step.kind) {
    case Step::Connected: return stream_connected(s, step.t);
    case Step::Audio: return stream_audio(s, AudioChunk(step.n, 1));
    case Step::KeyUp: return stream_key_up(s, step.t, samples(step.n));
    case Step::Event: return stream_event(s, step.t, step.ev);
    case Step::Fail: return stream_fail(s, step.text);
    case Step::Close: return stream_close(s);
    case Step::Watchdog: return stream_watchdog(s, step.t);
  }
  return {};
}

TEST(StreamStateMachine, ScriptedSessions) {
  // A failure before the key-up returns no actions; it is kept and only the key-up reports it.
  // With SpeechStarted at 2 s, watch(6s) is exactly 4 s and harmless, watch(6200ms) stalls, yet
  // both expect nothing. The commit limit does include its edge: a key-up at 1 s times out at 5 s.
  // Terminate joins ForceEndpoint at key-up only when there is a turn and no pending speech; after
  // Begin alone, ForceEndpoint goes out by itself.
  const Script scripts[] = {
      {"partial pending at key-up: no Terminate, next Final ends with all turns",
       {},
       {connected(0s), ev(100ms, event::Begin{}), ev(200ms, event::Final{"one"}), chunk(1600, {audio(Recording(1600, 1))}),
        ev(300ms, event::Partial{}), key_up(1s, 1600, {force()}), ev(1200ms, event::Final{"two"}, {finished("one two")})},
       StreamPhase::Done},
      {"two turns, no pending speech: Terminate, a later Final does not end, settle does",
       {},
       {connected(0s), ev(0s, event::Begin{}), ev(100ms, event::Final{"a"}), ev(200ms, event::Final{"b"}),
        key_up(1s, 0, {force(), terminate()}), ev(1100ms, event::Final{"c"}), watch(1499ms),
        watch(1500ms, {finished("a b c")})},
       StreamPhase::Done},
      {"Termination after Terminate ends before the settle time",
       {},
       {connected(0s), ev(0s, event::Final{"a"}), key_up(1s, 0, {force(), terminate()}),
        ev(1100ms, event::Termination{}, {finished("a")})},
       StreamPhase::Done},
      {"tail 10 samples past sent is padded to 800",
       {},
       {connected(0s), chunk(1600, {audio(Recording(1600, 1))}), key_up(1s, 1610, {}), ev(2s, event::Final{""}, {finished("")})},
       StreamPhase::Done},
      {"Begin then 10 s of silence is no stall",
       {},
       {connected(0s), ev(1s, event::Begin{}), watch(11s), key_up(11s, 0, {force()})},
       StreamPhase::Finishing},
      {"SpeechStarted then 4.2 s silence stalls, reported at key-up",
       {},
       {connected(0s), ev(1s, event::Begin{}), ev(2s, event::SpeechStarted{}), watch(6s), watch(6200ms),
        chunk(1600, {}), key_up(7s, 1600, {failed("stalled")})},
       StreamPhase::Done},
      {"no Begin for more than 4 s stalls; exactly 4 s does not",
       {},
       {connected(1s), watch(5s), watch(5001ms), key_up(6s, 0, {failed("stalled")})},
       StreamPhase::Done},
      {"a time before last_progress is no stall",
       {},
       {connected(10s), watch(1s), key_up(11s, 0, {force()})},
       StreamPhase::Finishing},
      {"connect deadline is 3 s without extra",
       {},
       {watch(2999ms), watch(3s), connected(3s), key_up(3s, 100, {failed("connect timeout")})},
       StreamPhase::Done},
      {"connect deadline moves by the extra allowance",
       1500ms,
       {watch(4499ms), connected(4499ms), watch(4600ms), key_up(5s, 0, {force()})},
       StreamPhase::Finishing},
      {"finishing without turns for 4 s is a commit timeout",
       {},
       {connected(0s), ev(0s, event::Begin{}), key_up(1s, 0, {force()}), watch(4999ms),
        watch(5s, {failed("commit timeout")})},
       StreamPhase::Done},
      {"pending speech at 4 s after Terminate is a commit timeout too",
       {},
       {connected(0s), ev(0s, event::Final{"a"}), key_up(1s, 0, {force(), terminate()}),
        ev(1100ms, event::SpeechStarted{}), watch(2s), watch(5s, {failed("commit timeout")})},
       StreamPhase::Done},
      {"turns and no pending speech at 4 s finish",
       {},
       {connected(0s), ev(0s, event::Partial{}), key_up(1s, 0, {force()}), ev(1100ms, event::Final{"x"}, {finished("x")})},
       StreamPhase::Done},
      {"Termination while streaming records a failure, reported at key-up",
       {},
       {connected(0s), ev(1s, event::Termination{}), chunk(1600, {}), key_up(2s, 0, {failed("server ended the session")})},
       StreamPhase::Done},
      {"Termination while finishing ends with empty text",
       {},
       {connected(0s), key_up(1s, 0, {force()}), ev(2s, event::Termination{}, {finished("")})},
       StreamPhase::Done},
      {"empty Final while finishing ends with the turns before it",
       {},
       {connected(0s), ev(0s, event::Final{"kept"}), ev(0s, event::Partial{}), key_up(1s, 0, {force()}),
        ev(2s, event::Final{""}, {finished("kept")})},
       StreamPhase::Done},
      {"an Error while finishing fails at once",
       {},
       {connected(0s), key_up(1s, 0, {force()}), ev(2s, event::Error{"busy"}, {failed("server error: busy")})},
       StreamPhase::Done},
      {"the first failure is kept",
       {},
       {connected(0s), fail("socket: reset"), ev(1s, event::Error{"later"}), key_up(2s, 0, {failed("socket: reset")})},
       StreamPhase::Done},
      {"close before Done sends one Terminate, after Done nothing",
       {},
       {connected(0s), close_({terminate()}), close_({}), chunk(1600, {}), key_up(1s, 0, {})},
       StreamPhase::Done},
      {"chunks after the key-up produce no audio",
       {},
       {connected(0s), key_up(1s, 0, {force()}), chunk(1600, {})},
       StreamPhase::Finishing},
      {"events after Done change nothing",
       {},
       {connected(0s), close_({terminate()}), ev(1s, event::Final{"late"}), watch(100s)},
       StreamPhase::Done},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    // A fresh state for each script, so a failure or turn left by one cannot reach the next.
    StreamState s;
    s.connect_extra = script.connect_extra;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = script.steps[i];
      Actions got = run(s, step);
      // The padding case checks its one Audio action apart.
      if (step.kind == Step::KeyUp && step.n == 1610) {
        // Must stop the test on a mismatch, because got[0] and got[1] are read below.
        ASSERT_EQ(got.size(), 2u);
        const auto& tail = std::get<action::Audio>(got[0]).samples;
        ASSERT_EQ(tail.size(), 800u);
        EXPECT_EQ(tail[9], 7);
        EXPECT_EQ(tail[10], 0);
        EXPECT_EQ(tail[799], 0);
        EXPECT_EQ(got[1], force());
        continue;
      }
      EXPECT_EQ(got, step.expect);
    }
    // Only the last phase is compared; a wrong phase in between shows up through the actions of
    // later steps.
    EXPECT_EQ(s.phase, script.end_phase);
  }
}

TEST(StreamStateMachine, CommitSendsOnlyTheUnstreamedTailAndKeepsSent) {
  StreamState s = streaming_at(0s);
  stream_audio(s, AudioChunk(1600, 1));
  Recording rec(5000, 3);
  // 5000 recorded less 1600 streamed leaves 3400 samples. That is more than the 800 a short tail
  // is padded to, so the tail keeps its exact length.
  Actions got = stream_commit(s, 1s, rec);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<action::Audio>(got[0]).samples.size(), 3400u);
  // The count covers streamed chunks only, so sending the tail does not move it to 5000.
  EXPECT_EQ(s.sent, 1600u);
  EXPECT_EQ(s.commit_at, Duration(1s));

  StreamState exact = streaming_at(0s);
  stream_audio(exact, AudioChunk(1600, 1));
  // With everything streamed there is no Audio action at all, rather than an empty or padded one.
  EXPECT_EQ(stream_commit(exact, 1s, Recording(1600, 1)), (Actions{force()}));
}

TEST(StreamStateMachine, JoinedTranscriptUsesOneSpace) {
  StreamState s;
  // No turns give an empty text; below, the space inside "b c" is kept as it is.
  EXPECT_EQ(joined_transcript(s), "");
  s.turns = {"a", "b c", "d"};
  EXPECT_EQ(joined_transcript(s), "a b c d");
}

}  // namespace
}  // namespace stream
