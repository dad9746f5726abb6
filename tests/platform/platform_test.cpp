/*
 * Checks how the platform layer picks its backend from the environment, and that the simulated
 * desktop behaves like a real one towards the code above it. The simulated tests install a fresh
 * desktop with one front application, act through the global service accessors, and then read the
 * result back from the desktop object itself. The central path is the paste: a posted Command+V
 * takes the plain text from the pasteboard and puts it into the focused field of the front
 * application. The last test writes to the pasteboard from several threads at once.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/backend.h"
#include "platform/keys.h"
#include "platform/pasteboard.h"
#include "platform/sim/sim_desktop.h"
#include "platform/workspace.h"
#include "support/scoped_env.h"

namespace {

using platform::AxRange;
using platform::KeyEvent;
using platform::KeyEventType;
using platform::SimField;

using support::ScopedEnv;

TEST(Backend, sim_is_chosen_when_asked_for_or_without_a_display) {
  // A null pointer leaves the variable unset and "" sets it to an empty value; for the displays
  // both count as having none.
  struct Row {
    const char* name;
    const char* forced;
    const char* display;
    const char* wayland;
    platform::Backend expected;
  };
  // Order of choice shown by the rows: "sim" wins even with a display, then a Wayland display wins
  // over an X11 one, then X11 is taken, and with neither it is the simulation. Another forced
  // value such as "linux" doesn't select the simulation; the display decides.
  const Row rows[] = {
      {"asked_for_sim_on_a_display", "sim", ":0", nullptr, platform::Backend::Sim},
      {"no_display_at_all", nullptr, nullptr, nullptr, platform::Backend::Sim},
      {"empty_display", nullptr, "", "", platform::Backend::Sim},
      {"x11_display", nullptr, ":0", nullptr, platform::Backend::Linux},
      {"wayland_only", nullptr, nullptr, "wayland-0", platform::Backend::Wayland},
      {"wayland_with_xwayland", nullptr, ":0", "wayland-0", platform::Backend::Wayland},
      {"other_value_is_not_sim", "linux", ":1", nullptr, platform::Backend::Linux},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Named objects, so the three settings last until the end of this pass and don't leak into the
    // next row.
    ScopedEnv forced("VESK_PLATFORM", row.forced);
    ScopedEnv display("DISPLAY", row.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", row.wayland);
    EXPECT_EQ(platform::selected_backend(), row.expected);
  }
}

class SimDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::install_sim_desktop();
    pid_ = sim_->add_app("gedit", "notes.txt");
    sim_->set_frontmost(pid_);
  }
  // Posts the press and the release as a keyboard would. The text goes in on the press, so a call
  // pastes once.
  void paste() {
    KeyEvent v{.type = KeyEventType::KeyDown, .key_code = platform::Key::V, .flags = platform::KeyFlags::Command};
    platform::key_poster()->post(v);
    v.type = KeyEventType::KeyUp;
    platform::key_poster()->post(v);
  }
  std::shared_ptr<platform::SimDesktop> sim_;
  std::int64_t pid_ = 0;
};

TEST_F(SimDesktopTest, every_service_reaches_the_installed_desktop) {
  ASSERT_TRUE(platform::pasteboard()->set_string(platform::kPlainTextType, "x"));
  EXPECT_EQ(sim_->pasteboard_items().size(), 1u);
  EXPECT_EQ(platform::workspace()->frontmost_application()->pid, pid_);
  EXPECT_NE(platform::accessibility()->application_element(pid_), nullptr);
  EXPECT_EQ(platform::screens()->screens().size(), 1u);
  EXPECT_TRUE(platform::permissions()->accessibility_trusted());
  // True here means that sound was audible and has now been muted, which the next check confirms
  // on the desktop.
  EXPECT_TRUE(platform::volume()->mute_if_audible());
  EXPECT_TRUE(sim_->output_muted());
  std::vector<std::uint8_t> wav = {1, 2};
  platform::sound_player()->play_wav(wav);
  EXPECT_EQ(sim_->played_sounds().size(), 1u);
  ASSERT_TRUE(platform::workspace()->open("/tmp/folder"));
  EXPECT_EQ(sim_->opened(), std::vector<std::string>{"/tmp/folder"});
  // Compares the shared pointers, so it must be the very object that was installed, not an equal
  // one.
  EXPECT_EQ(platform::current_sim_desktop(), sim_);
}

TEST_F(SimDesktopTest, command_v_types_the_pasteboard_text_over_the_selection) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<AxRange> selection;
    std::string expected;
    std::optional<AxRange> caret;
  };
  // Ranges count UTF-16 units. The emoji is four bytes in UTF-8 but two units, so the pasted text
  // is 3 units long with its "!". The caret lands at the selection's start plus 3: 6 gives 9, 1
  // gives 4, and 2, just behind an emoji, gives 5. A field without a range gets the text at its
  // end and still offers no range.
  const Row rows[] = {
      {"replaces_the_selection", "hello world", AxRange{6, 5}, "hello \xF0\x9F\x98\x80!", AxRange{9, 0}},
      {"inserts_at_the_caret", "ab", AxRange{1, 0}, "a\xF0\x9F\x98\x80!b", AxRange{4, 0}},
      {"appends_where_the_field_offers_no_range", "ab", std::nullopt, "ab\xF0\x9F\x98\x80!", std::nullopt},
      {"counts_utf16_units", "\xF0\x9F\x98\x80x", AxRange{2, 1}, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80!", AxRange{5, 0}},
  };
  // Set once for all rows: pasting doesn't use the contents up.
  sim_->set_pasteboard_items({platform::PasteboardItem{{{std::string(platform::kPlainTextType),
                                                         platform::to_bytes("\xF0\x9F\x98\x80!")}}}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim_->set_focused_field(pid_, SimField{.text = row.text, .selection = row.selection});
    paste();
    auto field = sim_->focused_field(pid_);
    EXPECT_EQ(field->text, row.expected);
    // Must stop the test on a mismatch, because the selection is dereferenced next.
    ASSERT_EQ(field->selection.has_value(), row.caret.has_value());
    if (row.caret) {
      EXPECT_EQ(field->selection->location, row.caret->location);
    }
  }
}

TEST_F(SimDesktopTest, only_a_command_v_press_types) {
  sim_->set_pasteboard_items({platform::PasteboardItem{{{std::string(platform::kPlainTextType), platform::to_bytes("x")}}}});
  sim_->set_focused_field(pid_, SimField{.text = "", .selection = AxRange{0, 0}});
  std::vector<KeyEvent> observed;
  sim_->set_post_observer([&](const KeyEvent& e) { observed.push_back(e); });
  // Three near misses: V pressed without Command, V released with Command, and C pressed with
  // Command. The field stays empty, yet all three are recorded and reach the observer, with
  // user_data intact.
  platform::key_poster()->post({.type = KeyEventType::KeyDown, .key_code = platform::Key::V});
  platform::key_poster()->post({.type = KeyEventType::KeyUp, .key_code = platform::Key::V, .flags = platform::KeyFlags::Command});
  platform::key_poster()->post(
      {.type = KeyEventType::KeyDown, .key_code = platform::Key::C, .flags = platform::KeyFlags::Command, .user_data = 77});
  EXPECT_EQ(sim_->focused_field(pid_)->text, "");
  ASSERT_EQ(observed.size(), 3u);
  EXPECT_EQ(observed[2].user_data, 77);
  EXPECT_EQ(sim_->posted_events().size(), 3u);
}

// activate answers whether the application exists, not whether it came to the front, so a caller
// has to look at the front application to know. Removing the front one leaves pid 0, and
// activating it afterwards answers false.
TEST_F(SimDesktopTest, a_refused_activation_leaves_the_front_application) {
  auto other = sim_->add_app("mail");
  sim_->set_activation_fails(true);
  EXPECT_TRUE(sim_->activate(other)) << "the application was found";
  EXPECT_EQ(sim_->frontmost_pid(), pid_);
  sim_->set_activation_fails(false);
  EXPECT_TRUE(sim_->activate(other));
  EXPECT_EQ(sim_->frontmost_pid(), other);
  sim_->remove_app(other);
  EXPECT_EQ(sim_->frontmost_pid(), 0);
  EXPECT_FALSE(sim_->activate(other));
}

TEST_F(SimDesktopTest, the_focused_field_answers_with_macos_attributes) {
  // With value_is_text off, the text "0.5" must be answered as a number. No selection is given, so
  // the field has no selected range to answer with.
  sim_->set_focused_field(pid_, SimField{.text = "0.5", .secure = true, .value_is_text = false});
  auto ax = platform::accessibility();
  auto app = ax->application_element(pid_);
  auto focused = ax->copy_attribute(app, platform::kAxFocusedUIElement);
  ASSERT_TRUE(focused && std::holds_alternative<platform::AxElement>(*focused));
  auto field = std::get<platform::AxElement>(*focused);
  EXPECT_EQ(std::get<std::string>(*ax->copy_attribute(field, platform::kAxSubrole)), platform::kAxSecureTextField);
  EXPECT_TRUE(std::holds_alternative<double>(*ax->copy_attribute(field, platform::kAxValue)));
  EXPECT_FALSE(ax->copy_attribute(field, platform::kAxSelectedTextRange));
  sim_->remove_app(pid_);
  // The element handle is still held here, but its queries answer nothing once the application has
  // been removed.
  EXPECT_FALSE(ax->copy_attribute(field, platform::kAxSubrole)) << "the process is gone";
}

TEST_F(SimDesktopTest, concurrent_writers_lose_no_change) {
  auto start = platform::pasteboard()->change_count();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 500; ++i) platform::pasteboard()->set_string(platform::kPlainTextType, std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  // Each write raises the count by one, so 4 threads with 500 writes give 2000; a lost update
  // would leave it lower. A write replaces the contents, hence the single item.
  EXPECT_EQ(platform::pasteboard()->change_count() - start, 2000);
  EXPECT_EQ(sim_->pasteboard_items().size(), 1u);
}

}  // namespace
