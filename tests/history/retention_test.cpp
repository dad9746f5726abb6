#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "config/config.h"
#include "history/history.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// In seconds, the unit of the ages passed to row() and age_file().
constexpr double kDay = 86400;

class Retention : public scratch::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    now_ = static_cast<double>(std::time(nullptr));
    clock_.set_unix(std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(now_))));
  }
  void settings(std::string history, std::uint32_t keep_days) {
    auto saved = config::update_config([&](config::Config& c) {
      c.history = history;
      c.keep_audio_days = keep_days;
    });
    ASSERT_TRUE(saved) << saved.error();
  }
  // A row stored `age` seconds ago, with a recording file when `file` is given.
  std::int64_t row(double age, std::string text, const std::string& audio = "") {
    if (!audio.empty() && fs::path(audio).parent_path() == this->audio()) write_file(audio, "RIFF");
    auto db = history::open_history(data_);
    EXPECT_TRUE(db);
    base::FakeClock at(
        false, std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(now_ - age))));
    return history::history_insert(*db, "slack", text, 1.0, text, audio, at).value_or(-1);
  }
  std::string wav(std::string_view name) const { return (audio() / name).string(); }
  // Sets an entry's own modification time (a link is not followed).
  static void age_file(const fs::path& p, double seconds_ago) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::time(nullptr) - seconds_ago);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  struct Stored {
    std::string text, audio;
  };
  std::map<std::int64_t, Stored> rows() {
    auto db = history::open_history(data_);
    auto stmt = db->prepare("select id, coalesce(text,''), coalesce(audio,'') from history");
    std::map<std::int64_t, Stored> out;
    while (*stmt->step()) out[*stmt->int64(0)] = {*stmt->text(1), *stmt->text(2)};
    return out;
  }

  double now_ = 0;
  base::FakeClock clock_;
};

TEST_F(Retention, history_setting_decides_which_rows_and_recordings_go) {
  struct Case {
    const char* history;
    bool old_row_stays;
    bool new_row_stays;
  };
  const Case cases[] = {
      {"forever", true, true},
      {"day", false, true},
      {"never", false, false},
      {"something else", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.history);
    std::int64_t old_id = row(kDay + 60, "old", wav("old.wav"));
    std::int64_t new_id = row(60, "new", wav("new.wav"));
    settings(c.history, 7);
    history::apply_history_retention(config::load_config(), clock_);
    auto left = rows();
    EXPECT_EQ(left.contains(old_id), c.old_row_stays);
    EXPECT_EQ(left.contains(new_id), c.new_row_stays);
    EXPECT_EQ(fs::exists(wav("old.wav")), c.old_row_stays);
    EXPECT_EQ(fs::exists(wav("new.wav")), c.new_row_stays);
    fs::remove_all(audio());
    ASSERT_TRUE(history::open_history(data_)->exec("delete from history"));
  }
  EXPECT_NE(log_text().find("history: 1 dictations deleted (kept day)"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("history: 2 dictations deleted (kept never)"), std::string::npos) << log_text();
}

TEST_F(Retention, paths_outside_the_audio_folder_are_left_alone_and_logged) {
  fs::path outside = root_ / "precious.txt";
  write_file(outside, "keep me");
  write_file(data_ / "config.json.bak", "keep me too");
  row(kDay * 2, "a", outside.string());
  row(kDay * 2, "b", (audio() / ".." / "config.json.bak").string());
  row(kDay * 2, "c", "relative.wav");
  settings("never", 7);
  history::apply_history_retention(config::load_config(), clock_);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(data_ / "config.json.bak"));
  EXPECT_TRUE(rows().empty());
  EXPECT_NE(log_text().find(outside.string() + " is outside the audio folder, left alone"), std::string::npos)
      << log_text();
}

TEST_F(Retention, hourly_pass_removes_old_recordings_but_keeps_their_texts) {
  settings("forever", 7);
  // row() writes the file just now, so its modification time is fresh. It can be removed only
  // through the stored age of its row, 8 days against a limit of 7.
  std::int64_t old_id = row(8 * kDay, "eight days", wav("8.wav"));
  std::int64_t recent_id = row(6 * kDay, "six days", wav("6.wav"));
  std::int64_t outside_id = row(8 * kDay, "outside", (root_ / "elsewhere.wav").string());
  write_file(root_ / "elsewhere.wav", "RIFF");

  // The count includes the row whose file is outside the folder, although that file itself is not
  // deleted.
  EXPECT_EQ(history::audio_retention_pass(clock_), 2u);
  auto left = rows();
  EXPECT_EQ(left[old_id].text, "eight days");
  EXPECT_EQ(left[old_id].audio, "");
  EXPECT_EQ(left[recent_id].audio, wav("6.wav"));
  EXPECT_EQ(left[outside_id].audio, "");  // the row lets go of it; the file stays
  EXPECT_FALSE(fs::exists(wav("8.wav")));
  EXPECT_TRUE(fs::exists(wav("6.wav")));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere.wav"));
  EXPECT_NE(log_text().find("deleted 2 audio files older than 7 days"), std::string::npos) << log_text();
}

TEST_F(Retention, sweep_removes_only_old_lower_case_wav_files_by_their_own_time) {
  settings("forever", 1);
  write_file(wav("orphan.wav"), "RIFF");
  write_file(wav("upper.WAV"), "RIFF");
  write_file(wav("note.txt"), "text");
  write_file(wav("fresh.wav"), "RIFF");
  fs::path target = root_ / "target.wav";
  write_file(target, "RIFF");
  // The target keeps its fresh time while the link is aged below, which shows that the link's own
  // time decides.
  fs::create_symlink(target, wav("link.wav"));
  // fresh.wav is left out, so it is the one lower-case .wav name here that is too young to go.
  for (const char* name : {"orphan.wav", "upper.WAV", "note.txt", "link.wav"}) age_file(wav(name), 2 * kDay);

  // The two removed are orphan.wav and the link; the other aged names fail on their extension.
  EXPECT_EQ(history::audio_retention_pass(clock_), 2u);
  EXPECT_FALSE(fs::exists(wav("orphan.wav")));
  // A plain exists() would follow the link and judge its target, so the link's own status is asked
  // for.
  EXPECT_FALSE(fs::exists(fs::symlink_status(wav("link.wav"))));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(wav("upper.WAV")));
  EXPECT_TRUE(fs::exists(wav("note.txt")));
  EXPECT_TRUE(fs::exists(wav("fresh.wav")));
}

// What a killed run leaves: a recording cut off mid-write and one whose dictation
// never got its row; an older build's open modes. Recent ones may still be in use.
TEST_F(Retention, the_start_sweep_takes_leftovers_and_tightens_an_older_builds_files) {
  settings("forever", 30);
  const auto named = wav("named.wav");
  row(2 * kDay, "kept", named);
  for (const char* name : {"unlisted.wav", "fresh-unlisted.wav", "cut.wav.tmp-Ab12Cd", "fresh.wav.tmp-Zz99Yy"}) {
    write_file(wav(name), "RIFF");
  }
  fs::path target = root_ / "target.wav";
  write_file(target, "RIFF");
  fs::create_symlink(target, wav("link.wav"));
  for (const char* name : {"named.wav", "unlisted.wav", "link.wav"}) age_file(wav(name), 2 * kDay);
  age_file(wav("cut.wav.tmp-Ab12Cd"), 2 * history::kTempLeftoverSeconds);
  ASSERT_EQ(::chmod(audio().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(named.c_str(), 0644), 0);

  auto swept = history::sweep_audio_leftovers(clock_);
  EXPECT_EQ(swept.temporary, 1u);
  EXPECT_EQ(swept.unnamed, 1u);
  EXPECT_FALSE(fs::exists(wav("cut.wav.tmp-Ab12Cd")));
  EXPECT_FALSE(fs::exists(wav("unlisted.wav")));
  for (const char* name : {"named.wav", "fresh-unlisted.wav", "fresh.wav.tmp-Zz99Yy"}) {
    EXPECT_TRUE(fs::exists(wav(name))) << name;
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(wav("link.wav")))) << "a link is not the sweep's to judge";
  EXPECT_EQ(fs::status(audio()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(named).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Retention, day_history_keeps_one_day_of_audio_and_never_keeps_none) {
  struct Case {
    const char* history;
    std::uint32_t keep;
    bool two_hour_old_recording_stays;
  };
  // A recording two hours old is inside the one day that "day" allows. Zero days of audio removes
  // it under either setting, while the row stays in each case.
  const Case cases[] = {{"day", 7, true}, {"day", 0, false}, {"forever", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.history << " " << c.keep);
    settings(c.history, c.keep);
    std::int64_t id = row(7200, "recent", wav("recent.wav"));
    // Ages the file as well, so that its own time agrees with that of its row.
    age_file(wav("recent.wav"), 7200);
    history::audio_retention_pass(clock_);
    EXPECT_EQ(fs::exists(wav("recent.wav")), c.two_hour_old_recording_stays);
    EXPECT_TRUE(rows().contains(id));
    ASSERT_TRUE(history::open_history(data_)->exec("delete from history"));
    fs::remove_all(audio());
  }
}

TEST_F(Retention, loop_runs_a_pass_at_once_then_hourly_and_stops_on_request) {
  settings("forever", 7);
  row(8 * kDay, "a", wav("a.wav"));
  std::jthread loop([this](std::stop_token stop) { history::audio_retention_loop(stop, clock_); });
  // Waits up to 2000 times 10 ms, about 20 seconds. The condition is called once more for the
  // return value, so it must still hold when repeated.
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
  };
  EXPECT_TRUE(wait_for([&] { return !fs::exists(wav("a.wav")); }));
  row(8 * kDay, "b", wav("b.wav"));
  // Real time passes but the fake clock stands still, so an hourly wait must not end here.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(wav("b.wav")));  // no second pass before the hour
  // The loop may not be asleep yet when the hour passes: move on until it wakes.
  EXPECT_TRUE(wait_for([&] {
    // Each poll adds another hour. Overshooting does no harm, as the row is already past its 7
    // days and only grows older.
    clock_.advance(1h);
    return !fs::exists(wav("b.wav"));
  }));
  // The clock no longer moves, so the join returns only if the stop request itself ends the wait.
  loop.request_stop();
  loop.join();
}

}  // namespace
