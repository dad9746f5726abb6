#include "desktop/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "platform/sim/audio_sim.h"
#include "platform/sim/sim_desktop.h"
#include "runtime/jobs.h"
#include "support/scoped_env.h"

namespace {

using platform::Rect;
using platform::Screen;

// Waits until every job submitted so far has run.
void drain_jobs() {
  std::promise<void> done;
  auto ran = done.get_future();
  runtime::submit_job([&] { done.set_value(); });
  // An ASSERT in a helper returns from the helper only; the test that called it goes on.
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-desktop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    data_.emplace("VESK_DATA_DIR", dir_.string());
    sim_ = platform::install_sim_desktop();
  }
  void TearDown() override {
    // Leave no mute of ours behind for the next test.
    desktop::unmute_output();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::optional<support::ScopedEnv> data_;
  std::shared_ptr<platform::SimDesktop> sim_;
};

TEST_F(SystemTest, the_front_application_is_read_lower_cased_with_its_window_title) {
  auto editor = sim_->add_app(
      "\xC3\x89"
      "diteur Pro",
      "Brouillon.txt");  // "Éditeur Pro"
  auto headless = sim_->add_app(std::nullopt, "");
  auto windowless = sim_->add_app("Finder");
  sim_->set_window_title(windowless, std::nullopt);

  EXPECT_EQ(desktop::frontmost_pid(), 0);
  auto none = desktop::frontmost_app();
  EXPECT_EQ(none.name, "");
  EXPECT_EQ(none.title, "");

  sim_->set_frontmost(editor);
  auto front = desktop::frontmost_app();
  EXPECT_EQ(front.name,
            "\xC3\xA9"
            "diteur pro");
  EXPECT_EQ(front.title, "Brouillon.txt");
  EXPECT_EQ(desktop::frontmost_pid(), editor);

  sim_->set_frontmost(headless);
  EXPECT_EQ(desktop::frontmost_app().name, "");

  sim_->set_frontmost(windowless);
  EXPECT_EQ(desktop::frontmost_app().name, "finder");
  EXPECT_EQ(desktop::frontmost_app().title, "");

  sim_->set_frontmost(editor);
  sim_->set_accessibility_denied(true);
  front = desktop::frontmost_app();
  EXPECT_EQ(front.name,
            "\xC3\xA9"
            "diteur pro")
      << "the name comes from the workspace";
  EXPECT_EQ(front.title, "");
}

TEST_F(SystemTest, the_unmute_undoes_only_a_mute_of_our_own) {
  // In the second row the output is silent before the mute, so that mute is not ours and the
  // unmute must leave the silence alone.
  struct Row {
    const char* name;
    bool muted_before;
    bool muted_during;
    bool muted_after;
  };
  const Row rows[] = {
      {"audible_output_is_muted_then_audible_again", false, true, false},
      {"output_muted_already_stays_muted", true, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim_->set_output_muted(row.muted_before);
    runtime::submit_job(desktop::mute_output);
    drain_jobs();
    EXPECT_EQ(sim_->output_muted(), row.muted_during);
    runtime::submit_job(desktop::unmute_output);
    drain_jobs();
    EXPECT_EQ(sim_->output_muted(), row.muted_after);
  }
}

TEST_F(SystemTest, a_mute_is_recorded_before_it_happens_and_the_record_goes_with_the_unmute) {
  const auto record = desktop::mute_record_path();
  runtime::submit_job(desktop::mute_output);
  drain_jobs();
  ASSERT_TRUE(sim_->output_muted());
  auto text = base::read_file(record);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"outputs":["system"]})");
  EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  runtime::submit_job(desktop::unmute_output);
  drain_jobs();
  EXPECT_FALSE(std::filesystem::exists(record));

  sim_->set_output_muted(true);  // muted by the person: nothing of ours to undo later
  runtime::submit_job(desktop::mute_output);
  drain_jobs();
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(SystemTest, a_start_after_an_unclean_end_unmutes_only_what_is_still_muted_and_drops_the_record) {
  struct Row {
    const char* name;
    const char* record;
    bool muted_at_start;
    bool muted_after;
    const char* logged;  // empty: nothing
  };
  const Row rows[] = {
      {"still muted", R"({"outputs":["system"]})", true, false, "unmuted it"},
      {"the person unmuted it meanwhile", R"({"outputs":["system"]})", false, false, "left as it is"},
      {"an output that is gone", R"({"outputs":["hdmi"]})", true, true, "left as it is"},
      {"a broken record", "{garbage", true, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(dir_ / "vesk.log");
    ASSERT_TRUE(base::atomic_write(desktop::mute_record_path(), row.record, 0600));
    sim_->set_output_muted(row.muted_at_start);
    desktop::unmute_after_unclean_end();
    EXPECT_EQ(sim_->output_muted(), row.muted_after);
    EXPECT_FALSE(std::filesystem::exists(desktop::mute_record_path()));
    const std::string log = base::read_file(dir_ / "vesk.log").value_or("");
    if (*row.logged) {
      EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
  desktop::unmute_after_unclean_end();  // no record: nothing happens
  EXPECT_TRUE(sim_->output_muted());
}

TEST_F(SystemTest, two_dictations_mute_and_unmute_in_order_and_a_second_unmute_does_nothing) {
  for (int i = 0; i < 2; ++i) {
    runtime::submit_job(desktop::mute_output);
    runtime::submit_job(desktop::unmute_output);
  }
  // One unmute more than there were mutes: the log below still has four entries, so this one never
  // reached the output.
  runtime::submit_job(desktop::unmute_output);
  drain_jobs();
  EXPECT_EQ(sim_->volume_log(), (std::vector<std::string>{"mute", "unmute", "mute", "unmute"}));
  EXPECT_FALSE(sim_->output_muted());
}

TEST_F(SystemTest, a_cue_is_played_from_memory_on_the_job_worker) {
  // Not a playable sound; the bytes only have to arrive unchanged.
  std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 1, 2, 3};
  desktop::play_tone(wav);
  drain_jobs();
  ASSERT_EQ(sim_->played_sounds().size(), 1u);
  EXPECT_EQ(sim_->played_sounds()[0], wav);
}

TEST_F(SystemTest, activation_answers_whether_the_application_came_to_the_front) {
  auto target = sim_->add_app("notes");
  auto other = sim_->add_app("mail");
  struct Row {
    const char* name;
    std::int64_t pid;
    bool fails;
    bool expected;
  };
  const Row rows[] = {
      {"running_application", target, false, true},
      {"activation_refused", target, true, false},
      {"no_such_process", 424242, false, false},
      {"pid_zero_with_nothing_in_front", 0, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // For pid 0 nothing is in front, so the front pid is 0 as well. Comparing the two would answer
    // true, yet the row wants false.
    sim_->set_frontmost(row.pid == 0 ? 0 : other);
    sim_->set_activation_fails(row.fails);
    base::FakeClock clock(true);
    auto start = clock.now();
    EXPECT_EQ(desktop::activate_app(row.pid, clock), row.expected);
    // The wait passes on the fake clock, and failures take as long as successes.
    EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(80)) << "waits 80 ms in every case";
  }
}

TEST_F(SystemTest, the_work_area_is_the_first_screens_visible_frame_in_pixels_from_the_top) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  const double nan = std::nan("");
  struct Row {
    const char* name;
    std::vector<Screen> screens;
    desktop::WorkArea expected;
  };
  const Row rows[] = {
      {"menu_bar_no_dock_at_scale_2", {{Rect{0, 0, 1440, 900}, Rect{0, 0, 1440, 875}, 2.0}}, {0, 50, 2880, 1800}},
      {"menu_bar_and_dock_at_scale_1", {{Rect{0, 0, 1440, 900}, Rect{0, 70, 1440, 805}, 1.0}}, {0, 25, 1440, 830}},
      {"only_the_first_screen_counts",
       {{Rect{0, 0, 1000, 800}, Rect{0, 0, 1000, 800}, 1.0},
        {Rect{1000, 0, 3000, 2000}, Rect{1000, 0, 3000, 2000}, 2.0}},
       {0, 0, 1000, 800}},
      {"fractions_truncate_toward_zero", {{Rect{0, 0, 100, 100}, Rect{-0.75, 0.5, 10.9, 99}, 1.0}}, {0, 0, 10, 99}},
      {"edge_beyond_the_limit_saturates", {{Rect{0, 0, 100, 100}, Rect{0, 0, 3e9, 100}, 1.0}}, {0, 0, kMax, 100}},
      {"edge_below_the_limit_saturates", {{Rect{0, 0, 100, 100}, Rect{-3e9, 0, 10, 100}, 1.0}}, {kMin, 0, kMin, 100}},
      {"not_a_number_gives_zero", {{Rect{0, 0, 100, 100}, Rect{nan, 0, 10, 100}, 1.0}}, {0, 0, 0, 100}},
      {"no_screen_falls_back", {}, {0, 0, 1440, 900}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim_->set_screen_list(row.screens);
    EXPECT_EQ(desktop::main_screen_work_area(), row.expected);
  }
}

TEST_F(SystemTest, screen_frames_report_the_first_screen_or_none) {
  sim_->set_screen_list({{Rect{0, 0, 1440, 900}, Rect{0, 0, 1440, 875}, 2.0}});
  auto frames = desktop::screen_frames();
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->scale, 2.0);
  // Frames stay in unscaled units: at scale 2 the height is still 900.
  EXPECT_EQ(frames->frame.height, 900);
  EXPECT_EQ(frames->visible_frame.height, 875);
  sim_->set_screen_list({});
  // Unlike the work area, which falls back to 1440 x 900, the frames are absent without a screen.
  EXPECT_FALSE(desktop::screen_frames());
}

TEST_F(SystemTest, permission_words_follow_each_state) {
  struct Row {
    const char* name;
    bool bus_on;
    bool keys;
    bool mic_present;
    std::optional<std::int64_t> authorization;
    const char* expected;
  };
  const Row rows[] = {
      {"all_there", true, true, true, 3, R"({"atspi":"granted","microphone":"granted","keyboard":"granted"})"},
      {"no_microphone_source", true, true, false, 3,
       R"({"atspi":"granted","microphone":"denied","keyboard":"granted"})"},
      {"microphone_forbidden", true, false, true, 2,
       R"({"atspi":"granted","microphone":"denied","keyboard":"denied"})"},
      {"microphone_restricted", false, true, true, 1,
       R"({"atspi":"denied","microphone":"denied","keyboard":"granted"})"},
      {"authorization_unknown", false, false, true, std::nullopt,
       R"({"atspi":"denied","microphone":"granted","keyboard":"denied"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto audio = std::make_shared<platform::SimAudio>();
    if (row.mic_present) audio->add_device({.id = "m", .name = "Mic"});
    platform::set_audio_backend(audio);
    sim_->set_accessibility_trusted(row.bus_on);
    sim_->set_listen_access(row.keys);
    sim_->set_microphone_authorization(row.authorization);
    EXPECT_EQ(desktop::permission_status().dump(), row.expected);
  }
  platform::set_audio_backend(nullptr);
}

// The first sound settings program of the table that is installed; none without one.
TEST_F(SystemTest, sound_settings_open_with_the_first_installed_program) {
  using Argv = std::vector<std::string>;
  struct Row {
    std::vector<std::string> installed;
    std::optional<Argv> expected;
  };
  const Row rows[] = {
      {{"gnome-control-center", "pavucontrol"}, Argv{"gnome-control-center", "sound"}},
      {{"pavucontrol", "systemsettings"}, Argv{"systemsettings", "kcm_pulseaudio"}},
      {{"pavucontrol"}, Argv{"pavucontrol"}},
      {{"xdg-open"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.installed.empty() ? "none" : row.installed.front());
    auto found = desktop::sound_settings_command([&](const std::string& name) {
      return std::find(row.installed.begin(), row.installed.end(), name) != row.installed.end();
    });
    EXPECT_EQ(found, row.expected);
  }
}

}  // namespace
