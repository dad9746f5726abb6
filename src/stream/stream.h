#pragma once
// One live dictation session: audio chunks in, one StreamResult out.

#include <cstdint>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "stream/chunk.h"

namespace config {
struct Config;
}

namespace stream {

// A recording means key-up; none means cancel.
using ControlMessage = std::optional<Recording>;

struct StreamResult {
  base::Result<std::string> result;       // transcript, or the error text
  std::optional<std::uint64_t> connect_ms;     // session start -> socket usable
  std::optional<std::uint64_t> first_turn_ms;  // socket usable -> first "Turn"
  std::optional<std::uint64_t> final_ms;       // key-up -> final transcript (success only)
  std::optional<std::uint64_t> session_ms;     // the relay's "/session" request (account mode)
  std::optional<std::string> engine;           // "primary", "backup", or none
};

// The error "no result", every duration and the engine none.
StreamResult stream_no_result();

struct StreamSession {
  base::Sender<AudioChunk> audio;        // a clone goes to the capture
  base::Sender<ControlMessage> control;  // the recording at key-up, or none to cancel
  base::Receiver<StreamResult> result;   // exactly one per session
};

// Starts a session on a background thread (base/background.h) with a copy of the settings; the
// account flag is asked once, here.
StreamSession stream_start(const config::Config& settings);
StreamSession stream_start(const config::Config& settings, base::Clock& clock);

// Sends cancel; nothing happens when the session has already ended.
void stream_cancel(StreamSession& session);

// The whole session on the calling thread (the thread body runs this).
StreamResult stream_session_run(const config::Config& settings, bool account,
                                base::Receiver<AudioChunk>& audio, base::Receiver<ControlMessage>& control,
                                base::MonoTime start, base::Clock& clock);

// The "lane" of the last accepted "/session" reply ("-" without one); empty at start.
std::string session_lane();

}  // namespace stream
