/*
 * Checks how text around the caret is read from a focused field, when such a field or its window
 * counts as private, and how application names are shown. The field tests put a SimField on a
 * simulated desktop, call the reader with a process id and compare the returned pieces, with the
 * log in a temporary folder telling a refused field from an unreadable one. The remaining tests
 * call plain functions with tables of input and expected output.
 */
#include "focus/focus.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/unicode.h"
#include "platform/sim/sim_desktop.h"

namespace {

using focus::FieldContext;
using platform::AxRange;
using platform::SimField;

class FieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test programs running side by side out of each other's
    // folder. Leftovers are removed next, so a test starts without a log.
    dir_ = std::filesystem::temp_directory_path() / ("orvel-context-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("VESK_DATA_DIR", dir_.c_str(), 1);
    sim_ = platform::install_sim_desktop();
    pid_ = sim_->add_app("textedit", "Notes");
    sim_->set_frontmost(pid_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A missing log reads as empty text, so comparing with "" also covers the case where nothing was
  // ever written.
  std::string log() const { return base::read_file(dir_ / "vesk.log").value_or(""); }

  std::filesystem::path dir_;
  std::shared_ptr<platform::SimDesktop> sim_;
  std::int64_t pid_ = 0;
};

// 1000 units whose every unit tells its own position apart from its neighbours.
std::string numbered_text() {
  // 7 and 26 share no factor, so the letters run a, h, o, v, c and so on, repeating only after 26
  // units. A cut that is off by one therefore gives a different string.
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + (i * 7) % 26);
  return text;
}

TEST_F(FieldTest, cuts_the_text_around_the_selection_in_utf16_units) {
  const std::string t = numbered_text();
  // The text is plain ASCII, so byte positions and UTF-16 positions are the same here.
  auto units = [&](std::size_t from, std::size_t to) { return t.substr(from, to - from); };
  struct Row {
    const char* name;
    std::optional<AxRange> selection;
    std::string before, selected, after;
  };
  // The limits are 300 units before, 300 selected and 100 after. With 500 selected at 400, the
  // text before is 100 to 400, the selection is cut to 400 to 700, and the text after starts at
  // the true end, 900, not at the cut. A start beyond the text empties all three parts, whereas a
  // missing range acts like a caret at 1000. Adding 5 to INT64_MAX would overflow, so the end must
  // be limited without that sum.
  const Row rows[] = {
      {"caret_at_10", AxRange{10, 0}, units(0, 10), "", units(10, 110)},
      {"selection_of_500_at_400", AxRange{400, 500}, units(100, 400), units(400, 700), units(900, 1000)},
      {"no_range_counts_as_caret_at_end", std::nullopt, units(700, 1000), "", ""},
      {"range_beyond_the_text_is_empty", AxRange{2000, 5}, "", "", ""},
      {"range_running_past_the_end", AxRange{990, 50}, units(690, 990), units(990, 1000), ""},
      {"negative_location_and_length_count_as_zero", AxRange{-5, -3}, "", "", units(0, 100)},
      {"huge_length_does_not_overflow", AxRange{5, INT64_MAX}, units(0, 5), units(5, 305), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim_->set_focused_field(pid_, SimField{.text = t, .selection = row.selection});
    auto field = focus::read_focused_field(pid_);
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(field->before, row.before);
    EXPECT_EQ(field->selected, row.selected);
    EXPECT_EQ(field->after, row.after);
    EXPECT_FALSE(field->password);
  }
}

TEST_F(FieldTest, a_surrogate_pair_split_by_a_cut_becomes_a_replacement_character) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string a299(299, 'a');

  // The emoji takes units 0 and 1 and the caret is at 301, so 300 units back starts at unit 1,
  // inside the pair. The lone half becomes U+FFFD and the 299 letters follow intact.
  sim_->set_focused_field(pid_, SimField{.text = emoji + a299 + "b", .selection = AxRange{301, 0}});
  auto field = focus::read_focused_field(pid_);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->before, fffd + a299);
  EXPECT_EQ(field->after, "b");

  // Now the cut is at the other end: the selection stops after 300 units, which are 299 letters
  // and the first half of the emoji.
  sim_->set_focused_field(pid_, SimField{.text = a299 + emoji + "tail", .selection = AxRange{0, 400}});
  field = focus::read_focused_field(pid_);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->selected, a299 + fffd);
}

TEST_F(FieldTest, fields_that_may_hold_a_secret_give_nothing_and_are_logged) {
  struct Row {
    const char* name;
    SimField field;
    bool readable;
  };
  // The secure flag is enough without any label, and labels match in any letter case. "credit" and
  // "card" are harmless apart, so the labels have to be searched as one joined text.
  const Row rows[] = {
      {"secure_subrole", SimField{.text = "hunter2", .secure = true}, false},
      {"one_time_code_placeholder", SimField{.text = "12", .placeholder = "Enter the one-time code"}, false},
      {"card_number_title_any_case", SimField{.text = "4111", .title = "Card Number"}, false},
      {"password_in_description", SimField{.text = "x", .description = "Your PASSWORD"}, false},
      {"word_split_across_two_labels", SimField{.text = "x", .title = "credit", .description = "card"}, false},
      {"plain_message_field", SimField{.text = "hello", .title = "Message", .placeholder = "Say hi"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing the log for each row ties a found line to that row's field.
    std::filesystem::remove(dir_ / "vesk.log");
    sim_->set_focused_field(pid_, row.field);
    auto field = focus::read_focused_field(pid_);
    EXPECT_EQ(field.has_value(), row.readable);
    bool logged = log().find("context: password, code or card field, skipped") != std::string::npos;
    // A refusal and its log line go together: a readable field must not log one.
    EXPECT_EQ(logged, !row.readable);
  }
}

TEST_F(FieldTest, unreadable_fields_give_nothing_without_a_log_line) {
  // This second application never gets a field, which gives the case of nothing being focused.
  auto other = sim_->add_app("finder");
  sim_->set_focused_field(pid_, SimField{.text = "0.5", .value_is_text = false});
  EXPECT_FALSE(focus::read_focused_field(pid_)) << "a slider's value is not text";
  EXPECT_FALSE(focus::read_focused_field(other)) << "nothing focused";
  EXPECT_FALSE(focus::read_focused_field(0));
  EXPECT_FALSE(focus::read_focused_field(-4));
  EXPECT_FALSE(focus::read_focused_field(99999)) << "no such process";
  // Puts a readable field back first, so the denied access is the sole reason for the next
  // failure.
  sim_->set_focused_field(pid_, SimField{.text = "hello"});
  sim_->set_accessibility_denied(true);
  EXPECT_FALSE(focus::read_focused_field(pid_));
  // One check at the end covers the whole series, as the log is not cleared in between.
  EXPECT_EQ(log(), "");
}

TEST_F(FieldTest, the_application_element_gets_a_short_messaging_timeout) {
  sim_->set_focused_field(pid_, SimField{.text = "hello"});
  ASSERT_TRUE(focus::read_focused_field(pid_));
  EXPECT_DOUBLE_EQ(sim_->messaging_timeout(pid_), 0.4);
}

TEST_F(FieldTest, the_field_thread_reads_the_application_checked_at_start) {
  sim_->set_focused_field(pid_, SimField{.text = "draft", .selection = AxRange{5, 0}});
  auto vault = sim_->add_app("keepassxc");
  sim_->set_focused_field(vault, SimField{.text = "master secret"});
  // The id handed to the thread must decide what is read; asking for the frontmost application
  // again would return the vault's text.
  sim_->set_frontmost(vault);  // the person switched before the thread ran

  auto [tx, rx] = base::channel<std::optional<FieldContext>>();
  std::thread reader(focus::focused_field_thread, std::move(tx), pid_);
  // After the join the channel no longer changes, so try_recv gives a definite answer without
  // waiting.
  reader.join();
  auto first = rx.try_recv();
  // The outer level says that a message came, the inner one that the field could be read.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->before, "draft");
  EXPECT_FALSE(rx.try_recv()) << "exactly one message";
  // The thread owns the moved sender, so its end must close the channel for the receiver.
  EXPECT_TRUE(rx.senders_gone());
}

TEST(PrivateContext, terminals_vaults_remote_desktops_and_private_windows_are_private) {
  struct Row {
    const char* name;
    const char* title;
    bool expected;
  };
  // Either the name or the title is enough. Titles match in any letter case and anywhere in the
  // text, so "PRIVATE BROWSING" and "(Incognito)" both count, while safari with an ordinary title
  // does not.
  const Row rows[] = {
      {"warp", "anything", true},
      {"gnome-terminal", "", true},
      {"konsole", "~", true},
      {"iterm2", "", true},
      {"terminal", "", true},
      {"keepassxc", "", true},
      {"anydesk", "", true},
      {"safari", "Apple \xE2\x80\x94 Private Browsing", true},
      {"firefox", "Mozilla Firefox PRIVATE BROWSING", true},
      {"chrome", "New Tab - Google Chrome (Incognito)", true},
      {"safari", "Start Page", false},
      {"Warp", "", false},  // names are compared exactly; front-app names arrive lower-cased
      {"", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " / " + row.title);
    EXPECT_EQ(focus::is_private_context(row.name, row.title), row.expected);
  }
}

TEST(AppDisplayName, known_names_use_the_table_others_get_a_capital) {
  struct Row {
    const char* name;
    const char* expected;
  };
  // Spaces are trimmed and a lower-case ".exe" is removed repeatedly, so "notepad.exe.exe" becomes
  // "Notepad". ".EXE" is not removed but does get lower-cased, giving "Chrome.exe". Names not in
  // the table get a capital on the first letter only, including letters outside ASCII.
  const Row rows[] = {
      {"WINWORD.exe", "Word"},
      {"olk", "Outlook"},
      {"  Slack  ", "Slack"},
      {"chrome.EXE", "Chrome.exe"},
      {"", ""},
      {"   ", ""},
      {".exe", ""},
      {"notepad.exe.exe", "Notepad"},
      {"iterm2", "Iterm2"},
      {"google chrome", "Google chrome"},
      {"microsoft teams", "Teams"},
      {"windowsterminal", "Terminal"},
      {"whatsapp.root", "WhatsApp"},
      {"gnome-terminal", "Gnome-terminal"},
      {"\xC3\xA9lan", "\xC3\x89lan"},  // élan -> Élan
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(focus::app_display_name(row.name), row.expected);
  }
}

TEST(Utf16Slice, bounds_are_clamped_to_the_text) {
  std::u16string units = u"abcdef";
  // The second number is an end position, not a length: 2 to 4 gives two units. Below, -3 is
  // raised to 0, 100 is lowered to 6, and an end before the start gives empty text.
  EXPECT_EQ(focus::utf16_slice_text(units, 2, 4), "cd");
  EXPECT_EQ(focus::utf16_slice_text(units, -3, 2), "ab");
  EXPECT_EQ(focus::utf16_slice_text(units, 4, 100), "ef");
  EXPECT_EQ(focus::utf16_slice_text(units, 5, 2), "");
}

}  // namespace
