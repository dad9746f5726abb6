/*
 * Decides what a stream session does next by changing a StreamState and returning actions for the
 * caller to carry out. A session moves from Connecting through Streaming and Finishing to Done,
 * though key-up can commit it before it has connected. A failure before the commit is only
 * recorded and comes out at key-up, while one during Finishing ends the session at once.
 * Recognised turns gather in the state and are joined with spaces when the session finishes. The
 * watchdog supplies the time limits, and stream_next_deadline tells the caller when to run it.
 */
#include "stream/state_machine.h"

namespace stream {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kConnectBudget = 3s;
constexpr base::Duration kStallLimit = 4s;
constexpr base::Duration kSettle = 500ms;
constexpr base::Duration kCommitLimit = 4s;

Actions finish(StreamState& s) {
  s.phase = StreamPhase::Done;
  return {action::Finished{joined_transcript(s)}};
}

}  // namespace

std::string joined_transcript(const StreamState& s) {
  std::string out;
  for (const auto& turn : s.turns) {
    if (!out.empty()) out += ' ';
    out += turn;
  }
  return out;
}

Actions stream_connected(StreamState& s, base::Duration t) {
  // A connection that completes after key-up or after a failure changes nothing, so it cannot pull
  // a Finishing session back to Streaming.
  if (s.phase == StreamPhase::Connecting && !s.failure) {
    s.phase = StreamPhase::Streaming;
    s.last_progress = t;
  }
  return {};
}

Actions stream_audio(StreamState& s, AudioChunk chunk) {
  if (s.phase != StreamPhase::Streaming || s.failure) return {};
  // Only chunks passed on are counted, because the commit uses this number as an offset into the
  // recording.
  s.sent += chunk.size();
  return {action::Audio{std::move(chunk)}};
}

Actions stream_key_up(StreamState& s, base::Duration t, const Recording& recording) {
  if (s.phase == StreamPhase::Finishing || s.phase == StreamPhase::Done) return {};
  if (s.failure) {
    s.phase = StreamPhase::Done;
    return {action::Failed{*s.failure}};
  }
  return stream_commit(s, t, recording);
}

Actions stream_commit(StreamState& s, base::Duration t, const Recording& recording) {
  Actions out;
  // Sends whatever part of the recording has not gone out yet, which is all of it when key-up
  // comes before the connection. With 16000 samples recorded and 15500 sent, the tail is 500
  // samples, padded to 800.
  if (s.sent < recording.size()) {
    std::vector<std::int16_t> tail(recording.begin() + static_cast<std::ptrdiff_t>(s.sent), recording.end());
    if (tail.size() < kMinTailSamples) tail.resize(kMinTailSamples, 0);
    out.push_back(action::Audio{std::move(tail)});
  }
  s.phase = StreamPhase::Finishing;
  s.commit_at = t;
  out.push_back(action::ForceEndpoint{});
  // With turns in hand and no speech open, no further final is required, so the session can be
  // ended right away. Otherwise Terminate is held back and the next Final finishes it.
  if (!s.speech_pending && !s.turns.empty()) {
    s.terminate_sent = true;
    out.push_back(action::Terminate{});
  }
  return out;
}

Actions stream_event(StreamState& s, base::Duration t, StreamEvent ev) {
  if (s.phase == StreamPhase::Done) return {};
  // Any event counts as progress and restarts the stall limit, whatever its kind.
  s.last_progress = t;
  struct Visitor {
    StreamState& s;
    Actions operator()(const event::Begin&) {
      s.begun = true;
      return {};
    }
    Actions operator()(const event::SpeechStarted&) {
      s.speech_pending = true;
      return {};
    }
    Actions operator()(const event::Partial&) {
      s.speech_pending = true;
      return {};
    }
    Actions operator()(event::Final& f) {
      s.speech_pending = false;
      if (!f.text.empty()) s.turns.push_back(std::move(f.text));
      // After Terminate a late Final only adds its text; the settle time or the Termination event
      // then finishes the session. Without Terminate even an empty Final finishes it.
      if (s.phase == StreamPhase::Finishing && !s.terminate_sent) return finish(s);
      return {};
    }
    Actions operator()(const event::Termination&) {
      if (s.phase == StreamPhase::Finishing) return finish(s);
      return stream_fail(s, "server ended the session");
    }
    Actions operator()(const event::Error& e) { return stream_fail(s, "server error: " + e.text); }
  };
  return std::visit(Visitor{s}, ev);
}

Actions stream_fail(StreamState& s, const std::string& text) {
  // The first failure is kept, since later ones are often its consequences.
  if (!s.failure) s.failure = text;
  if (s.phase != StreamPhase::Finishing) return {};
  s.phase = StreamPhase::Done;
  return {action::Failed{text}};
}

Actions stream_close(StreamState& s) {
  if (s.phase == StreamPhase::Done) return {};
  s.phase = StreamPhase::Done;
  return {action::Terminate{}};
}

Actions stream_watchdog(StreamState& s, base::Duration t) {
  switch (s.phase) {
    case StreamPhase::Connecting:
      if (t >= kConnectBudget + s.connect_extra) return stream_fail(s, "connect timeout");
      return {};
    case StreamPhase::Streaming:
      // Once the session has begun, silence between turns is normal, so the stall limit applies
      // only before Begin or while speech is open.
      if (s.failure || (s.begun && !s.speech_pending)) return {};
      if (t > s.last_progress && t - s.last_progress > kStallLimit) return stream_fail(s, "stalled");
      return {};
    case StreamPhase::Finishing: {
      if (t < s.commit_at) return {};
      base::Duration d = t - s.commit_at;
      // Committed at 20 s with Terminate sent, the session finishes at 20.5 s, provided no speech
      // is open. In the other cases it gets until 24 s.
      if (s.terminate_sent && !s.speech_pending && !s.turns.empty() && d >= kSettle) return finish(s);
      if (d < kCommitLimit) return {};
      if (s.speech_pending || s.turns.empty()) return stream_fail(s, "commit timeout");
      return finish(s);
    }
    case StreamPhase::Done:
      return {};
  }
  return {};
}

// The branches mirror the conditions in stream_watchdog and must change with them, or the loop
// would sleep past a limit or wake with nothing to do.
std::optional<base::Duration> stream_next_deadline(const StreamState& s) {
  switch (s.phase) {
    case StreamPhase::Connecting:
      if (s.failure) return std::nullopt;
      return kConnectBudget + s.connect_extra;
    case StreamPhase::Streaming:
      if (s.failure || (s.begun && !s.speech_pending)) return std::nullopt;
      return s.last_progress + kStallLimit + base::Duration(1);  // strictly more than the limit
    case StreamPhase::Finishing:
      if (s.terminate_sent && !s.speech_pending && !s.turns.empty()) return s.commit_at + kSettle;
      return s.commit_at + kCommitLimit;
    case StreamPhase::Done:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace stream
