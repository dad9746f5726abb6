/*
 * Runs finish::finish_dictation on a fixed one-second recording, with a fake relay as the upload
 * server and a scratch folder for data. A test either passes no session, which leads straight to
 * the upload, or passes one whose channel ends it holds itself, so that a second thread can
 * receive the recording and answer, fail or stay silent. Outcomes are read from the returned
 * result, the relay's recorded requests, the log text, the history table and the audio folder. The
 * last test swaps the hand-played session for one opened with stream::stream_start.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "account/session.h"
#include "audio/audio.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "finish/finish.h"
#include "history/history.h"
#include "support/fake_relay.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The far end of a session's channels, played by the test.
struct SessionPeer {
  // The order of these fields matters: session_peer() fills the struct by position.
  stream::StreamSession session;
  base::Receiver<stream::ControlMessage> control;
  base::Sender<stream::StreamResult> result;
  base::Receiver<stream::AudioChunk> audio;
};

// Makes three channels and splits each one: the session gets the sending ends of audio and control
// and the receiving end of the result, while the test keeps the opposite ends.
SessionPeer session_peer() {
  auto [audio_tx, audio_rx] = base::channel<stream::AudioChunk>();
  auto [control_tx, control_rx] = base::channel<stream::ControlMessage>();
  auto [result_tx, result_rx] = base::channel<stream::StreamResult>();
  return {stream::StreamSession{std::move(audio_tx), std::move(control_tx), std::move(result_rx)},
          std::move(control_rx), std::move(result_tx), std::move(audio_rx)};
}

std::string wav_of(const std::vector<std::int16_t>& samples) {
  audio::WavBytes bytes = audio::wav_encode(samples, 16000);
  return std::string(bytes.begin(), bytes.end());
}

// Starts from an empty result, so whatever is not set here, such as the first-turn time, stays
// unset. The 5 and 7 are looked up again in the timing line of the log.
stream::StreamResult answer(base::Result<std::string> text) {
  stream::StreamResult r = stream::stream_no_result();
  r.result = std::move(text);
  r.connect_ms = 5;
  r.final_ms = 7;
  r.engine = "primary";
  return r;
}

class Finish : public scratch::RelayScratchTest {
 protected:
  void SetUp() override {
    RelayScratchTest::SetUp();
    relay_->set_transcript("from the upload");
    // The returned record is kept as a copy. Tests that change settings_ later do so in memory,
    // and run() passes that copy on.
    settings_ = *config::update_config([](config::Config& c) {
      c.account_token = "vk_finish";
      c.language = "fr";
    });
    // 16000 samples at 16000 per second make exactly 1.0 second, the length the failed history row
    // is checked against.
    samples_.assign(16000, 0);
    // A repeating ramp from -1000 to 999: sample 0 is -1000, sample 1 is -963, and sample 55 has
    // wrapped round to -965. Varied values let the comparisons notice a shifted or cut recording,
    // which silence would hide.
    for (std::size_t i = 0; i < samples_.size(); ++i) samples_[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
  }
  base::Result<finish::FinishResult> run(std::optional<stream::StreamSession> session, base::Clock& clock) {
    return finish::finish_dictation(settings_, std::move(session), samples_, "slack", clock);
  }
  base::Result<finish::FinishResult> run(std::optional<stream::StreamSession> session = std::nullopt) {
    return run(std::move(session), base::system_clock());
  }
  // The handler stays in place until another one is set, so a test that needs a working upload
  // afterwards must install its own.
  void fail_uploads() {
    relay_->set_handler("/transcribe", [](const support::HttpExchange&) {
      return support::HttpAnswer::json(500, {{"error", "down"}});
    });
  }
  struct Row {
    std::string app, raw, text, audio;
    double seconds;
  };
  // Opens the database anew on each call, so it sees what the step has stored by then, in order of
  // insertion.
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto db = history::open_history(data_);
    auto s = db->prepare("select app, raw, text, audio, seconds from history order by id");
    while (*s->step()) out.push_back({*s->text(0), *s->text(1), *s->text(2), *s->text(3), *s->real(4)});
    return out;
  }

  config::Config settings_;
  std::vector<std::int16_t> samples_;
};

TEST_F(Finish, a_live_transcript_is_used_and_the_recording_kept_privately) {
  auto peer = session_peer();
  // The far end needs its own thread because run() blocks until the session answers or is given
  // up. An ASSERT in here leaves only the lambda, not the test.
  std::jthread far_end([&] {
    auto handed = peer.control.recv();
    // Two levels are checked: that a message arrived at all, and that it carries a recording.
    ASSERT_TRUE(handed && *handed);
    EXPECT_EQ(**handed, samples_);
    peer.result.send(answer(std::string("live words")));
  });
  auto done = run(std::move(peer.session));
  // Joining first means the far end's own checks are finished before the result is judged.
  far_end.join();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->transcript, "live words");
  EXPECT_FALSE(done->uploaded);
  ASSERT_TRUE(done->stream);
  EXPECT_EQ(done->stream->engine, "primary");
  EXPECT_TRUE(relay_->requests("/transcribe").empty());

  ASSERT_FALSE(done->audio.empty());
  fs::path kept = done->audio;
  EXPECT_EQ(kept.parent_path(), audio());
  EXPECT_EQ(kept.extension(), ".wav");
  // The kept file must match byte for byte what encoding the same samples gives.
  EXPECT_EQ(base::read_file(kept).value(), wav_of(samples_));
  struct stat file_st {}, dir_st {};
  ASSERT_EQ(::stat(kept.c_str(), &file_st), 0);
  ASSERT_EQ(::stat(audio().c_str(), &dir_st), 0);
  // The mask drops the file type bits and leaves the permissions: owner read and write for the
  // file, plus search for the folder.
  EXPECT_EQ(file_st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  // The searched text stops after "waited " because the measured time that follows differs from
  // run to run.
  EXPECT_NE(log_text().find("stream: connect Some(5) ms, first turn None ms, key-up to final Some(7) ms, waited "),
            std::string::npos)
      << log_text();
  // A successful step stores no history row itself; it leaves one only when the upload fails and
  // the recording was kept.
  EXPECT_TRUE(rows().empty());
}

TEST_F(Finish, without_a_session_the_whole_recording_is_uploaded) {
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->transcript, "from the upload");
  EXPECT_TRUE(done->uploaded);
  EXPECT_FALSE(done->stream);
  auto sent = relay_->requests("/transcribe");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, wav_of(samples_));
}

TEST_F(Finish, a_failed_dead_or_silent_session_falls_back_to_the_upload) {
  // Polls the log for up to 500 times 10 ms, about 5 seconds, since the line is written by another
  // thread.
  auto log_has = [this](std::string_view text) {
    for (int i = 0; i < 500; ++i) {
      if (log_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  struct Case {
    const char* name;
    std::function<void(SessionPeer&, base::FakeClock&)> far_end;
    const char* error;
  };
  // Each case has its own error text. The log is not cleared between cases, so a shared text could
  // be matched by a line from an earlier round.
  const Case cases[] = {
      {"answers an error",
       [](SessionPeer& p, base::FakeClock&) {
         (void)p.control.recv();
         p.result.send(answer(base::fail("socket closed")));
       },
       "socket closed"},
      {"thread gone",
       [](SessionPeer& p, base::FakeClock&) {
         (void)p.control.recv();
         // Assigning an empty sender drops the only one, so the waiting side sees a closed channel
         // instead of an answer.
         p.result = {};
       },
       "stream thread died"},
      {"answers after 13 s",
       [&](SessionPeer& p, base::FakeClock& clock) {
         (void)p.control.recv();
         // Moves the fake clock past the step's wait limit without spending 13 real seconds. It
         // comes after the receive, so the recording has already been handed over.
         clock.advance(13s);
         // Answer only once the step has given up waiting.
         EXPECT_TRUE(log_has("stream failed (stream thread did not answer)"));
         p.result.send(answer(std::string("too late")));
       },
       "stream thread did not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the records lets each round expect exactly one upload.
    relay_->clear_records();
    // A new clock per case keeps the 13 second jump from leaking into another round.
    base::FakeClock clock;
    auto peer = session_peer();
    std::jthread far_end([&] { c.far_end(peer, clock); });
    auto done = run(std::move(peer.session), clock);
    far_end.join();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->transcript, "from the upload");
    EXPECT_TRUE(done->uploaded);
    // The stream's outcome is still reported after the fallback, with its error in place of a
    // text.
    ASSERT_TRUE(done->stream);
    ASSERT_FALSE(done->stream->result);
    EXPECT_EQ(done->stream->result.error(), c.error);
    EXPECT_EQ(relay_->requests("/transcribe").size(), 1u);
    EXPECT_NE(log_text().find(fmt::format("stream failed ({}), uploading the whole recording", c.error)),
              std::string::npos);
  }
}

TEST_F(Finish, try_mode_prints_the_stream_failure_before_uploading) {
  support::ScopedEnv try_mode("VESK_TRY", "");
  auto peer = session_peer();
  std::jthread far_end([&] {
    (void)peer.control.recv();
    peer.result.send(answer(base::fail("stalled")));
  });
  // Capturing spans just the step, and the whole output is compared below, so any further printed
  // line would fail the test.
  testing::internal::CaptureStdout();
  auto done = run(std::move(peer.session));
  std::string out = testing::internal::GetCapturedStdout();
  far_end.join();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(out, "stream failed: stalled\n");
}

TEST_F(Finish, a_failed_upload_with_a_kept_recording_leaves_one_failed_row) {
  fail_uploads();
  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_TRUE(cloud::is_speech_service_error(done.error())) << done.error();
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].app, "slack");
  EXPECT_EQ(stored[0].raw, "");
  EXPECT_EQ(stored[0].text, "");
  EXPECT_EQ(stored[0].seconds, 1.0);
  EXPECT_EQ(fs::path(stored[0].audio).parent_path(), audio());
  EXPECT_TRUE(fs::exists(stored[0].audio)) << "kept for a retry";
}

TEST_F(Finish, the_settings_decide_whether_a_recording_is_kept) {
  struct Case {
    const char* history;
    std::uint32_t keep;
    bool kept;
  };
  // A recording is kept when history is not "never" and the day count is above zero; either one
  // alone is enough to prevent it.
  const Case cases[] = {{"never", 7, false}, {"forever", 0, false}, {"day", 7, true}, {"day", 0, false},
                        {"forever", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.history << " " << c.keep);
    settings_.history = c.history;
    settings_.keep_audio_days = c.keep;
    relay_->set_transcript("ok");
    auto done = run();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(!done->audio.empty(), c.kept);
    // The folder may be missing or merely empty when nothing was kept; both count as no recording.
    EXPECT_EQ(fs::exists(audio()) && !fs::is_empty(audio()), c.kept);

    fail_uploads();
    auto failed = run();
    EXPECT_FALSE(failed);
    // The table is emptied at the end of each round, so the count covers this failed run alone.
    EXPECT_EQ(rows().size(), c.kept ? 1u : 0u) << "a failed row only with a kept recording";
    ASSERT_TRUE(history::open_history(data_)->exec("delete from history"));
    fs::remove_all(audio());
    // Replaces the failing handler, which would otherwise break the successful run of the next
    // round.
    relay_->set_handler("/transcribe", [](const support::HttpExchange&) {
      return support::HttpAnswer::json({{"text", "ok"}});
    });
  }
}

TEST_F(Finish, a_recording_that_cannot_be_saved_is_logged_and_the_step_goes_on) {
  // A plain file at the folder's path makes saving fail, while the upload can still work from the
  // samples in memory.
  write_file(audio(), "a file where the folder should be");
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->audio, "");
  EXPECT_EQ(done->transcript, "from the upload");
  EXPECT_NE(log_text().find("could not save audio: "), std::string::npos) << log_text();
}

}  // namespace

namespace {

TEST_F(Finish, a_real_session_against_the_relay_gives_its_final_text) {
  cloud::forget_speech_token();
  auto session = stream::stream_start(settings_);
  // Sends five chunks of 1600 samples, 0.1 second each, covering samples 0 to 7999. run() still
  // receives the full recording.
  for (std::size_t i = 0; i < 5; ++i) {
    session.audio.send(stream::AudioChunk(samples_.begin() + static_cast<long>(i) * 1600,
                                          samples_.begin() + static_cast<long>(i + 1) * 1600));
  }
  auto done = run(std::move(session));
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(done->stream);
  EXPECT_TRUE(done->stream->result) << done->stream->result.error();
  // This text differs from the upload's "from the upload", so it shows that the transcript came
  // over the stream.
  EXPECT_EQ(done->transcript, "hello world");
  EXPECT_FALSE(done->uploaded);
  EXPECT_TRUE(relay_->requests("/transcribe").empty());
}

}  // namespace
