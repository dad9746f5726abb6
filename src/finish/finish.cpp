#include "finish/finish.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <vector>

#include "audio/audio.h"
#include "base/file.h"
#include "base/log.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "history/history.h"

namespace finish {

namespace {

std::string optional_ms(const std::optional<std::uint64_t>& ms) {
  if (!ms) return "None";
  return fmt::format("Some({})", *ms);
}

bool keeps_recordings(const config::Config& settings) {
  return settings.history != "never" && config::audio_keep_days(settings) != 0;
}

std::string wav_of(std::span<const std::int16_t> samples) {
  audio::WavBytes bytes = audio::wav_encode(samples, 16000);
  return std::string(bytes.begin(), bytes.end());
}

// The recording as "<unix ms>.wav" in the audio folder, private to the person.
std::string keep_recording(const std::string& wav, const base::Clock& clock) {
  std::filesystem::path dir = history::audio_dir();
  std::filesystem::path path = dir / fmt::format("{}.wav", std::max<std::int64_t>(clock.unix_millis(), 0));
  auto saved = base::make_private_dir(dir, 0700);
  if (saved) saved = base::atomic_write(path, wav, 0600);
  if (!saved) {
    base::log_line(fmt::format("could not save audio: {}", saved.error()));
    return "";
  }
  return path.string();
}

stream::StreamResult await_session(stream::StreamSession& session, std::span<const std::int16_t> samples,
                                   base::Clock& clock) {
  base::MonoTime t0 = clock.now();
  (void)session.control.send(stream::Recording(samples.begin(), samples.end()));
  auto received = clock.recv_until(session.result, t0 + kSessionAnswerWait);
  stream::StreamResult result;
  if (received.status == base::RecvStatus::Value) {
    result = std::move(*received.value);
  } else {
    result = stream::stream_no_result();
    result.result = base::fail(received.status == base::RecvStatus::Closed ? "stream thread died"
                                                                           : "stream thread did not answer");
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count();
  base::log_line(fmt::format("stream: connect {} ms, first turn {} ms, key-up to final {} ms, waited {} ms",
                               optional_ms(result.connect_ms), optional_ms(result.first_turn_ms),
                               optional_ms(result.final_ms), waited));
  return result;
}

void note_stream_failure(const std::string& error) {
  base::log_line(fmt::format("stream failed ({}), uploading the whole recording", error));
  if (std::getenv("VESK_TRY") != nullptr) {
    std::fputs(fmt::format("stream failed: {}\n", error).c_str(), stdout);
    std::fflush(stdout);
  }
}

void store_failed_row(std::string_view app, std::size_t sample_count, const std::string& audio) {
  auto id = history::history_insert_dictation(base::data_dir(), app, "", static_cast<double>(sample_count) / 16000.0,
                                              "", audio);
  if (!id) base::log_line(fmt::format("history: {}", id.error()));
}

}  // namespace

base::Result<FinishResult> finish_dictation(const config::Config& settings,
                                            std::optional<stream::StreamSession> session,
                                            std::span<const std::int16_t> samples, std::string_view app,
                                            base::Clock& clock) {
  FinishResult out;
  std::string wav = wav_of(samples);
  // The file is written (and flushed) while the session answers; it is in place
  // before anything can store a row that names it.
  std::future<std::string> kept;
  if (keeps_recordings(settings)) {
    try {
      kept = std::async(std::launch::async, [&wav, &clock] { return keep_recording(wav, clock); });
    } catch (const std::system_error&) {
      out.audio = keep_recording(wav, clock);
    }
  }

  base::Result<std::string> transcript = base::fail("no transcript");
  bool need_upload = true;
  if (session) {
    stream::StreamResult result = await_session(*session, samples, clock);
    if (result.result) {
      transcript = *result.result;
      need_upload = false;
    } else {
      note_stream_failure(result.result.error());
    }
    out.stream = std::move(result);
  }
  if (need_upload) {
    transcript = cloud::relay_transcribe(settings, wav, settings.language, settings.words);
    out.uploaded = true;
  }
  session.reset();  // a late answer is dropped with the handle
  if (kept.valid()) out.audio = kept.get();

  if (!transcript) {
    if (!out.audio.empty()) store_failed_row(app, samples.size(), out.audio);
    return std::unexpected(transcript.error());
  }
  out.transcript = std::move(*transcript);
  return out;
}

}  // namespace finish
