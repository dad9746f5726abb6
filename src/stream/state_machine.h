#pragma once
// The decisions of one stream session: no I/O, no clock. Every operation takes
// the session time (time since the session started) and returns the actions
// the session loop carries out in order.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "stream/chunk.h"

namespace stream {

enum class StreamPhase : std::uint8_t { Connecting, Streaming, Finishing, Done };

struct StreamState {
  std::vector<std::string> turns;
  std::optional<std::string> failure;
  base::Duration last_progress{};
  base::Duration commit_at{};
  base::Duration connect_extra{};
  std::uint64_t sent = 0;
  bool begun = false;
  bool speech_pending = false;
  bool terminate_sent = false;
  StreamPhase phase = StreamPhase::Connecting;
};

namespace event {
struct Begin {};
struct SpeechStarted {};
struct Partial {};
struct Final {
  std::string text;  // already trimmed
};
struct Termination {};
struct Error {
  std::string text;
};
}  // namespace event
using StreamEvent = std::variant<event::Begin, event::SpeechStarted, event::Partial, event::Final,
                                 event::Termination, event::Error>;

namespace action {
struct Audio {
  std::vector<std::int16_t> samples;
  bool operator==(const Audio&) const = default;
};
struct ForceEndpoint {
  bool operator==(const ForceEndpoint&) const = default;
};
struct Terminate {
  bool operator==(const Terminate&) const = default;
};
struct Finished {
  std::string text;
  bool operator==(const Finished&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
}  // namespace action
using StreamAction =
    std::variant<action::Audio, action::ForceEndpoint, action::Terminate, action::Finished, action::Failed>;
using Actions = std::vector<StreamAction>;

// Tails shorter than this are padded with zeros at the commit (50 ms).
inline constexpr std::size_t kMinTailSamples = 800;

std::string joined_transcript(const StreamState& s);

Actions stream_connected(StreamState& s, base::Duration t);
Actions stream_audio(StreamState& s, AudioChunk chunk);
Actions stream_key_up(StreamState& s, base::Duration t, const Recording& recording);
Actions stream_commit(StreamState& s, base::Duration t, const Recording& recording);
Actions stream_event(StreamState& s, base::Duration t, StreamEvent ev);
Actions stream_fail(StreamState& s, const std::string& text);
Actions stream_close(StreamState& s);
Actions stream_watchdog(StreamState& s, base::Duration t);

// The earliest session time at which stream_watchdog could act in the state as
// it is; none when only an input can change anything. The loop sleeps until then.
std::optional<base::Duration> stream_next_deadline(const StreamState& s);

}  // namespace stream
