#pragma once
// The dictation controller: one thread that turns hot-key, bar and tray actions
// into a dictation (record, stream, finish, clean up, store, paste).

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "focus/focus.h"
#include "runtime/messages.h"
#include "stream/stream.h"

namespace orvel {

// The controller's one record, owned by its thread; a Start replaces the
// per-dictation fields.
struct DictationSession {
  std::optional<stream::StreamSession> stream;
  std::optional<base::Receiver<std::optional<focus::FieldContext>>> field_rx;
  config::Config config;
  std::vector<std::string> muted;  // "system" while this dictation muted the output
  std::string app;                 // lower-cased, at Start
  std::string title;
  std::vector<std::uint8_t> start_cue;
  std::vector<std::uint8_t> stop_cue;
  std::optional<std::string> last_text;
  std::optional<audio::Recorder> recorder;
  base::MonoTime started{};
  std::int64_t start_pid = 0;
};

// Whether a recording is too short or too quiet to transcribe.
struct Loudness {
  double seconds = 0;
  float rms = 0;
  bool too_short_or_silent = true;
};
Loudness measure_recording(const std::vector<std::int16_t>& samples);

// The bar's text for a failed action.
std::string failure_bar_text(runtime::HotkeyAction action, const std::string& error);

// Runs one action at a time until the channel is closed and empty, or until stop
// is requested (the running action ends first; queued ones are dropped). The
// threads it starts for its own life (audio retention) stop when it returns.
void dictation_loop(base::Receiver<runtime::HotkeyAction> rx, base::Clock& clock = base::system_clock(),
                    std::stop_token stop = {});
// The thread entry: dictation_loop with every failure caught and logged.
void dictation_thread(base::Receiver<runtime::HotkeyAction> rx, std::stop_token stop = {});

// The owner of the dictation thread: stop() or destruction ends its loop after the
// running action and joins it, whether or not senders of the channel remain.
class DictationThread {
 public:
  explicit DictationThread(base::Receiver<runtime::HotkeyAction> rx);
  void stop();

 private:
  std::jthread thread_;
};

}  // namespace orvel
