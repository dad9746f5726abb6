#pragma once
// The finish step: a finished recording becomes a transcript, from the live
// session or by uploading the whole recording, with the recording kept when the
// settings keep recordings.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "stream/stream.h"

namespace config {
struct Config;
}

namespace finish {

struct FinishResult {
  std::optional<stream::StreamResult> stream;  // present when a session ran
  std::string transcript;                      // may be empty
  std::string audio;                           // the kept recording's path, or ""
  bool uploaded = false;                       // the upload made the transcript
};

// How long the session has to answer after the recording was handed over.
inline constexpr auto kSessionAnswerWait = std::chrono::seconds(12);

// Takes the session over and drops it before returning. On a failed
// transcription a kept recording gets a failed history row under app.
[[nodiscard]] base::Result<FinishResult> finish_dictation(const config::Config& settings,
                                                          std::optional<stream::StreamSession> session,
                                                          std::span<const std::int16_t> samples,
                                                          std::string_view app,
                                                          base::Clock& clock = base::system_clock());

}  // namespace finish
