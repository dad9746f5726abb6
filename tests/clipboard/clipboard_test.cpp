#include "clipboard/clipboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "platform/keys.h"
#include "platform/sim/sim_desktop.h"

namespace {

using platform::Bytes;
using platform::PasteboardItem;
using platform::SimField;
using platform::to_bytes;

constexpr std::size_t kMiB = 1024 * 1024;

// An item holds a list of type and bytes pairs; this one has a single plain text pair, and serves
// both as clipboard content and as expected value.
PasteboardItem text_item(const std::string& text) {
  return PasteboardItem{{{std::string(platform::kPlainTextType), to_bytes(text)}}};
}

// The zero byte in the middle would expose a save or restore that handled the data as a C string.
const PasteboardItem kImageItem{{{"public.png", Bytes{0x89, 'P', 'N', 'G', 0, 1, 2}}}};

class PasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests within one process
    // share the name, so leftovers are removed first.
    dir_ = std::filesystem::temp_directory_path() / ("orvel-clipboard-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("VESK_DATA_DIR", dir_.c_str(), 1);
    // The clipboard functions take no desktop argument; they reach this one through the platform
    // layer, while the tests steer and inspect it through sim_.
    sim_ = platform::install_sim_desktop();
    target_ = open_editor("gedit");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opens an app with an empty focused field and brings it to the front, so the next paste lands
  // there. Needs sim_, and the returned pid is what typed() expects.
  std::int64_t open_editor(const std::string& name) {
    auto pid = sim_->add_app(name, "untitled");
    sim_->set_focused_field(pid, SimField{.text = "", .selection = platform::AxRange{0, 0}});
    sim_->set_frontmost(pid);
    return pid;
  }
  // Dereferences the field without a check, so pass only a pid whose app has a focused field, such
  // as one from open_editor.
  std::string typed(std::int64_t pid) const { return sim_->focused_field(pid)->text; }
  std::string log() const { return base::read_file(dir_ / "vesk.log").value_or(""); }

  std::filesystem::path dir_;
  std::shared_ptr<platform::SimDesktop> sim_;
  std::int64_t target_ = 0;
  // No test advances this clock by hand, yet the time pastes spend waiting is measured on it.
  base::FakeClock clock_{true};
};

TEST_F(PasteTest, terminals_and_forced_pastes_get_one_plain_line) {
  struct Row {
    const char* name;
    const char* app;
    bool force;
    std::string text;
    std::string expected;
  };
  // Only the app name or the force flag decides whether a text is flattened. Flattening turns each
  // run of blanks, line breaks and control characters into one space and trims the ends. Literals
  // such as "\x7f" "b" are split because the hex escape would otherwise swallow the b.
  const Row rows[] = {
      {"kitty_gets_one_line", "kitty", false, "two\nwords", "two words"},
      {"this_desktops_terminal_gets_one_line", "konsole", false, "ls\n-la", "ls -la"},
      {"macos_terminal_gets_one_line", "terminal", false, "a\nb", "a b"},
      {"an_editor_keeps_the_line_break", "gedit", false, "two\nwords", "two\nwords"},
      {"force_flattens_anywhere", "gedit", true, "  two\t\twords\r\n", "two words"},
      {"controls_become_blanks", "gedit", true, "a\x01\x7f" "b\xC2\x85" "c", "a b c"},
      {"unicode_blank_runs_collapse", "gedit", true, "a\xC2\xA0\xE2\x80\x83" "b", "a b"},
      {"emoji_survives_flattening", "kitty", false, "\xF0\x9F\x98\x80\n!", "\xF0\x9F\x98\x80 !"},
      {"a_nul_is_dropped_not_refused", "gedit", false, std::string("a\0b", 3), "ab"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new app for each row gives an empty field, so the whole field can be compared.
    auto pid = open_editor(row.app);
    ASSERT_TRUE(clipboard::paste_text(row.text, row.force, clock_));
    EXPECT_EQ(typed(pid), row.expected);
  }
}

TEST_F(PasteTest, the_old_clipboard_comes_back_after_the_paste) {
  struct Row {
    const char* name;
    std::vector<PasteboardItem> before;
  };
  const Row rows[] = {
      {"an_image_and_a_text", {kImageItem, text_item("old text")}},
      {"one_item_with_two_types",
       {PasteboardItem{{{"public.html", to_bytes("<b>x</b>")}, {std::string(platform::kPlainTextType), to_bytes("x")}}}}},
      {"an_empty_clipboard_stays_empty", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim_->set_pasteboard_items(row.before);
    ASSERT_TRUE(clipboard::paste_text("dictated", false, clock_));
    // The same field collects the text of every row, so only its last 8 characters, the length of
    // "dictated", are compared.
    EXPECT_EQ(typed(target_).substr(typed(target_).size() - 8), "dictated");
    auto after = sim_->pasteboard_items();
    ASSERT_EQ(after.size(), row.before.size());
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].types, row.before[i].types);
  }
}

TEST_F(PasteTest, posts_command_v_down_and_up_with_the_own_marker_after_the_write) {
  sim_->set_pasteboard_items({text_item("old")});
  auto start = clock_.now();
  ASSERT_TRUE(clipboard::paste_text("hi", false, clock_));
  // Exact equality works because the time is simulated; changing a delay inside paste_text changes
  // this sum.
  EXPECT_EQ(clock_.now() - start, std::chrono::milliseconds(400));
  auto events = sim_->posted_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, platform::KeyEventType::KeyDown);
  EXPECT_EQ(events[1].type, platform::KeyEventType::KeyUp);
  for (const auto& e : events) {
    EXPECT_EQ(e.key_code, platform::Key::V);
    EXPECT_EQ(e.flags, platform::KeyFlags::Command);
    // Both halves of the key press need the marker, not just the key down.
    EXPECT_EQ(e.user_data, clipboard::own_event_marker);
  }
}

TEST_F(PasteTest, while_another_program_holds_the_keyboard_nothing_is_pressed_and_the_paste_fails) {
  sim_->set_pasteboard_items({text_item("old")});
  sim_->set_keyboard_held_elsewhere(true);
  auto pasted = clipboard::paste_text("dictated", false, clock_);
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), clipboard::kKeyboardHeldText);
  EXPECT_TRUE(sim_->posted_events().empty());
  EXPECT_EQ(typed(target_), "");
  // The failed paste must not leave its text behind, so the old item is there again.
  ASSERT_EQ(sim_->pasteboard_items().size(), 1u);
  EXPECT_EQ(sim_->pasteboard_items()[0].types, text_item("old").types);
}

TEST_F(PasteTest, a_clipboard_written_by_the_target_during_the_wait_is_left_alone) {
  sim_->set_pasteboard_items({text_item("old")});
  // The hook runs on the simulated paste, which places this write between the paste's own write
  // and its restore. Restoring now would destroy what the app has just copied.
  sim_->set_after_paste([](platform::SimDesktop& desk) { desk.set_pasteboard_items({text_item("copied by the app")}); });
  ASSERT_TRUE(clipboard::paste_text("dictated", false, clock_));
  EXPECT_EQ(typed(target_), "dictated");
  ASSERT_EQ(sim_->pasteboard_items().size(), 1u);
  EXPECT_EQ(sim_->pasteboard_items()[0].types, text_item("copied by the app").types);
  EXPECT_NE(log().find("paste: the clipboard changed meanwhile, not putting the old one back"), std::string::npos);
}

TEST_F(PasteTest, an_oversized_entry_is_dropped_and_logged_while_small_ones_survive) {
  struct Row {
    const char* name;
    std::vector<PasteboardItem> before;
    std::vector<PasteboardItem> kept;
  };
  const PasteboardItem big{{{"public.tiff", Bytes(70 * kMiB, 7)}}};
  const PasteboardItem exactly_limit{{{"public.tiff", Bytes(64 * kMiB, 7)}}};
  const PasteboardItem big_then_small{{{"public.tiff", Bytes(70 * kMiB, 7)}, {"public.rtf", to_bytes("{\\rtf1}")}}};
  // Entries are dropped one by one, not whole items, and a dropped one uses up none of the limit,
  // so small entries after it survive. The last row shows that the limit covers the sum: 64 MiB
  // fills it exactly, and the single byte of "x" no longer fits.
  const Row rows[] = {
      {"big_item_then_small_item", {big, text_item("small")}, {text_item("small")}},
      {"small_type_after_a_big_one_in_the_same_item", {big_then_small},
       {PasteboardItem{{{"public.rtf", to_bytes("{\\rtf1}")}}}}},
      {"exactly_the_limit_is_kept_one_more_byte_is_not", {exactly_limit, text_item("x")}, {exactly_limit}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, the message of an earlier row would satisfy the log check below.
    std::filesystem::remove(dir_ / "vesk.log");
    sim_->set_pasteboard_items(row.before);
    ASSERT_TRUE(clipboard::paste_text("dictated", false, clock_));
    auto after = sim_->pasteboard_items();
    ASSERT_EQ(after.size(), row.kept.size());
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].types, row.kept[i].types);
    EXPECT_NE(log().find("too large to keep"), std::string::npos);
  }
}

TEST_F(PasteTest, empty_entries_and_items_are_not_saved) {
  sim_->set_pasteboard_items({PasteboardItem{{{"public.png", Bytes{}}}}, text_item("kept")});
  auto snapshot = clipboard::clipboard_save();
  // The image entry has no bytes, and an item left without entries is dropped too, so two items
  // become one.
  ASSERT_EQ(snapshot.items.size(), 1u);
  EXPECT_EQ(snapshot.items[0].types, text_item("kept").types);
}

TEST_F(PasteTest, a_refused_text_puts_the_old_clipboard_back_and_presses_nothing) {
  sim_->set_pasteboard_items({kImageItem, text_item("old")});
  // Only writing text fails here; writing items still works, which is what lets the old contents
  // return.
  sim_->set_refuse_strings(true);
  auto pasted = clipboard::paste_text("dictated", false, clock_);
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), "the pasteboard refused the text");
  EXPECT_TRUE(sim_->posted_events().empty());
  EXPECT_EQ(typed(target_), "");
  auto after = sim_->pasteboard_items();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].types, kImageItem.types);
}

TEST_F(PasteTest, a_refused_restore_fails_after_the_text_was_pasted) {
  sim_->set_pasteboard_items({text_item("old")});
  sim_->set_refuse_items(true);
  auto pasted = clipboard::paste_text("dictated", false, clock_);
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), "the pasteboard refused the old contents");
  // An error does not mean that nothing was typed: here only the last step failed, and a caller
  // that tried again would paste twice.
  EXPECT_EQ(typed(target_), "dictated");
}

TEST_F(PasteTest, without_a_pasteboard_nothing_is_pressed) {
  platform::set_pasteboard(nullptr);
  auto pasted = clipboard::paste_text("dictated", false, clock_);
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), "no pasteboard");
  EXPECT_TRUE(sim_->posted_events().empty());
  // Each entry point has to cope by itself with a missing pasteboard: the writing ones return an
  // error, while the save gives an empty snapshot and the change count gives 0.
  EXPECT_EQ(clipboard::clipboard_set_text("x").error(), "no pasteboard");
  EXPECT_EQ(clipboard::clipboard_restore({}).error(), "no pasteboard");
  EXPECT_TRUE(clipboard::clipboard_save().items.empty());
  EXPECT_EQ(clipboard::clipboard_change_count(), 0u);
}

// A desktop that refused Orvel its keys: the text stays on the clipboard for Ctrl+V.
TEST_F(PasteTest, without_a_key_path_the_text_stays_on_the_clipboard_and_nothing_is_pressed) {
  struct RefusedKeys final : platform::KeyPoster {
    int posted = 0;
    void post(const platform::KeyEvent&) override { ++posted; }
    bool has_key_path() override { return false; }
  };
  auto refused = std::make_shared<RefusedKeys>();
  platform::set_key_poster(refused);
  sim_->set_pasteboard_items({text_item("old")});
  auto pasted = clipboard::paste_text("dictated", false, clock_);
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(*pasted, clipboard::Pasted::LeftOnClipboard);
  EXPECT_EQ(refused->posted, 0);
  auto items = sim_->pasteboard_items();
  ASSERT_EQ(items.size(), 1u);
  const auto& types = items[0].types;
  auto plain =
      std::find_if(types.begin(), types.end(), [](const auto& t) { return t.first == platform::kPlainTextType; });
  ASSERT_NE(plain, types.end());
  EXPECT_EQ(plain->second, to_bytes("dictated"));
}

TEST_F(PasteTest, with_no_frontmost_app_the_keys_are_pressed_and_the_text_stays_on_the_clipboard) {
  sim_->set_frontmost(0);
  sim_->set_pasteboard_items({text_item("old")});
  auto pasted = clipboard::paste_text("dictated", false, clock_);
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(*pasted, clipboard::Pasted::PressedUnaimed);
  EXPECT_EQ(sim_->posted_events().size(), 2u);
  auto items = sim_->pasteboard_items();
  ASSERT_EQ(items.size(), 1u);
  const auto& types = items[0].types;
  auto plain =
      std::find_if(types.begin(), types.end(), [](const auto& t) { return t.first == platform::kPlainTextType; });
  ASSERT_NE(plain, types.end());
  EXPECT_EQ(plain->second, to_bytes("dictated"));
  EXPECT_NE(log().find("window Orvel cannot name"), std::string::npos) << log();
}

TEST_F(PasteTest, set_text_replaces_everything_with_the_text_and_an_empty_concealed_entry) {
  for (const std::string& text : {std::string("ab"), std::string("a\0b\0", 4)}) {
    SCOPED_TRACE(text.size());
    sim_->set_pasteboard_items({kImageItem, text_item("old")});
    ASSERT_TRUE(clipboard::clipboard_set_text(text)) << "a NUL is dropped, the rest copied";
    auto after = sim_->pasteboard_items();
    ASSERT_EQ(after.size(), 1u);
    const std::vector<std::pair<std::string, Bytes>> expected = {
        {std::string(platform::kPlainTextType), to_bytes("ab")}, {std::string(platform::kConcealedType), {}}};
    EXPECT_EQ(after[0].types, expected);
  }
}

TEST_F(PasteTest, concurrent_pastes_never_interleave) {
  sim_->set_pasteboard_items({text_item("original")});
  std::mutex seen_mutex;
  std::vector<std::string> seen;  // the clipboard text at each Command-V
  // The hook can run on any of the pasting threads, hence the mutex around seen. The first entry
  // of the first item is the plain text.
  sim_->set_after_paste([&](platform::SimDesktop& desk) {
    auto items = desk.pasteboard_items();
    std::lock_guard lock(seen_mutex);
    seen.emplace_back(items.at(0).types.at(0).second.begin(), items.at(0).types.at(0).second.end());
  });
  const std::vector<std::string> texts = {"<one>", "<two>", "<three>"};
  std::vector<std::thread> pasters;
  for (const auto& text : texts) {
    // The real clock, so the pastes overlap in time.
    pasters.emplace_back([&, text] { EXPECT_TRUE(clipboard::paste_text(text, false)); });
  }
  for (auto& t : pasters) t.join();

  ASSERT_EQ(seen.size(), texts.size());
  std::string field = typed(target_);
  for (const auto& text : seen) EXPECT_NE(field.find(text), std::string::npos) << text;
  // The threads may paste in any order, so both lists are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  auto sorted = texts;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(seen, sorted) << "every paste pressed Command-V over its own text";
  // If two pastes overlapped, one would save the other's text as the old clipboard and put that
  // back instead of "original".
  ASSERT_EQ(sim_->pasteboard_items().size(), 1u);
  EXPECT_EQ(sim_->pasteboard_items()[0].types, text_item("original").types);
}

TEST_F(PasteTest, the_hub_paste_waits_then_pastes_and_logs_a_failure) {
  auto start = clock_.now();
  EXPECT_EQ(clipboard::delayed_paste_thread("from history", clock_), clipboard::Pasted::Pressed);
  EXPECT_EQ(typed(target_), "from history");
  // The paste itself takes 400 ms, as measured above, so the delay in front of it is 200 ms.
  EXPECT_EQ(clock_.now() - start, std::chrono::milliseconds(600));

  platform::set_pasteboard(nullptr);
  // std::thread copies its arguments, so the clock needs std::ref. It also discards the return
  // value, which leaves the log as the only trace of the failure.
  std::thread hub(clipboard::delayed_paste_thread, std::string("again"), std::ref(clock_));
  hub.join();
  EXPECT_NE(log().find("hub paste failed: no pasteboard"), std::string::npos);
}

}  // namespace
