/*
 * Drives history::retry_history_row end to end against a fake relay: a test stores a row with
 * empty texts and a recording path, lets the retry upload that recording through
 * tidy::retry_transcript, and reads the row back to see what changed. The helpers write and read
 * rows through short-lived connections of their own, so a test sees what reached the database
 * file. The cases cover a retry that succeeds, rows whose recording cannot be used, and retries
 * that end in silence or a relay error.
 */
#include <gtest/gtest.h>

#include "account/session.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "history/history.h"
#include "support/fake_relay.h"
#include "support/scratch.h"
#include "tidy/tidy.h"

namespace {

namespace fs = std::filesystem;

class Retry : public scratch::RelayScratchTest {
 protected:
  void SetUp() override {
    RelayScratchTest::SetUp();
    // With cleanup set to "none" the transcript is not rewritten after tidying, so raw and text
    // come out equal in the first test.
    ASSERT_TRUE(config::update_config([](config::Config& c) {
      c.account_token = "vk_retry";
      c.cleanup = "none";
      c.language = "de";
    }));
  }
  // A failed row as the finish step leaves it.
  std::int64_t failed_row(const std::string& audio) {
    auto db = history::open_history(data_);
    return history::history_insert(*db, "code", "", 2.5, "", audio).value();
  }
  struct Stored {
    double ts;
    std::string app, raw, text, audio;
    double seconds;
  };
  // Dereferences all six columns, so it fits rows in which none of them is NULL.
  Stored stored(std::int64_t id) {
    auto db = history::open_history(data_);
    auto s = db->prepare("select ts, app, raw, text, audio, seconds from history where id=?1");
    EXPECT_TRUE(s && s->bind(1, id) && *s->step());
    return {*s->real(0), *s->text(1), *s->text(2), *s->text(3), *s->text(4), *s->real(5)};
  }
  std::string wav_path() { return (audio() / "1700000000000.wav").string(); }
};

TEST_F(Retry, the_recording_is_sent_again_and_the_row_gets_the_new_texts) {
  // The length is passed because the bytes contain a NUL: without it the string would end after
  // RIFF, and the upload would not be checked as binary data.
  write_file(wav_path(), std::string("RIFF\0\1\2wav", 10));
  std::int64_t id = failed_row(wav_path());
  Stored before = stored(id);
  relay_->set_transcript("  hello   [noise] again ");

  auto text = history::retry_history_row(id, tidy::retry_transcript);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello again");
  Stored after = stored(id);
  EXPECT_EQ(after.raw, "hello again");
  EXPECT_EQ(after.text, "hello again");
  EXPECT_EQ(after.ts, before.ts);
  EXPECT_EQ(after.app, "code");
  EXPECT_EQ(after.audio, wav_path());
  EXPECT_EQ(after.seconds, 2.5);
  auto sent = relay_->requests("/transcribe");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, std::string("RIFF\0\1\2wav", 10));
  // The count is that of the tidied text: "hello again" is 5 + 1 + 5 = 11 characters, while the
  // relay's answer was longer.
  EXPECT_NE(log_text().find(fmt::format("retry row {}: 11 chars", id)), std::string::npos) << log_text();
}

TEST_F(Retry, a_row_without_its_recording_is_gone_and_left_as_it_was) {
  fs::path outside = root_ / "secret.wav";
  write_file(outside, "RIFF");
  struct Case {
    const char* name;
    std::string audio;
  };
  // The last two paths lead to a file that exists: data/audio/../../secret.wav resolves to
  // secret.wav in the root folder. Their refusal therefore has to come from where the file lies,
  // not from its absence.
  const Case cases[] = {
      {"no path", ""},
      {"file removed by the retention", wav_path()},
      {"path outside the audio folder", outside.string()},
      {"path climbing out of the audio folder", (audio() / ".." / ".." / "secret.wav").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = failed_row(c.audio);
    auto answer = history::retry_history_row(id, tidy::retry_transcript);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "the saved audio for that row is gone");
    EXPECT_EQ(stored(id).text, "");
  }
  EXPECT_EQ(history::retry_history_row(9999, tidy::retry_transcript).error(), "the saved audio for that row is gone");
  EXPECT_TRUE(relay_->requests("/transcribe").empty()) << "nothing outside the audio folder is uploaded";
}

TEST_F(Retry, relay_failure_and_silence_leave_the_row_unchanged) {
  write_file(wav_path(), "RIFF");
  std::int64_t id = failed_row(wav_path());

  // Once the bracketed tag and the spaces are removed nothing is left, which counts as silence and
  // not as an empty success.
  relay_->set_transcript(" [music] ");
  auto silent = history::retry_history_row(id, tidy::retry_transcript);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "nothing was heard in that recording");

  relay_->set_handler("/transcribe", [](const support::HttpExchange&) {
    return support::HttpAnswer::json(500, {{"error", "boom"}});
  });
  auto failed = history::retry_history_row(id, tidy::retry_transcript);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(cloud::is_speech_service_error(failed.error())) << failed.error();

  Stored after = stored(id);
  EXPECT_EQ(after.raw, "");
  EXPECT_EQ(after.text, "");
}

}  // namespace
