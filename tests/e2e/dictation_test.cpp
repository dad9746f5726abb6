#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "history/history.h"
#include "hotkeys/hotkeys.h"
#include "polish/polish.h"
#include "road.h"
#include "runtime/jobs.h"
#include "webshell/fake.h"

using bar::PhaseKind;
using platform::TapVerdict;
using runtime::HotkeyAction;

namespace {

// A database that cannot be opened or searched gives an empty list, the same as one without rows.
std::vector<history::HistoryRow> rows() {
  auto db = history::open_history(base::data_dir());
  if (!db) return {};
  return history::history_search(*db, "", 0, 10).value_or(std::vector<history::HistoryRow>{});
}

using Clip = std::vector<std::vector<std::pair<std::string, platform::Bytes>>>;
// Takes every item with all its types and bytes, so a comparison also notices a lost type or an
// extra item.
Clip clip(const road::Road& r) {
  Clip out;
  for (auto& item : r.desktop->pasteboard_items()) out.push_back(item.types);
  return out;
}
// Has to match the clipboard that Road's constructor puts on the desktop.
Clip old_clipboard() { return {road::text_item("old clipboard").types}; }

TEST(Dictation, HoldSpeakReleasePastesTheCleanedTextAndRestoresTheClipboard) {
  road::Road r;
  ASSERT_TRUE(r.speech_ok);
  road::PhaseLog phases;
  EXPECT_EQ(r.press_chord(), TapVerdict::Swallow);
  ASSERT_TRUE(r.wait_speech_played());
  EXPECT_EQ(r.release_chord(), TapVerdict::Swallow);
  ASSERT_TRUE(r.wait_settled(phases));

  // The caret starts behind "Dear team: ", so the paste lands at the end of the existing text.
  EXPECT_EQ(r.field_text(r.editor), "Dear team: Hello, world.");
  EXPECT_EQ(clip(r), old_clipboard());
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  // The stored text is the relay's "tidy" answer, while raw keeps the transcript as it was before
  // cleaning.
  EXPECT_EQ(stored[0].text, "Hello, world.");
  EXPECT_EQ(stored[0].raw, "hello world");
  // PhaseLog joins equal neighbours and has its first sample before the press, so the whole
  // sequence can be compared exactly.
  EXPECT_EQ(phases.kinds(), (std::vector{PhaseKind::Idle, PhaseKind::Listening, PhaseKind::Thinking, PhaseKind::Idle}));
  // The speech went out over the live stream, so nothing was uploaded.
  EXPECT_GT(r.relay.ws_audio_frames(), 5u);
  EXPECT_TRUE(r.relay.requests("/transcribe").empty());
  EXPECT_FALSE(r.desktop->output_muted());
  // "Hello, world." is 13 characters long.
  EXPECT_NE(r.log_text().find("pasted 13 chars"), std::string::npos);
}

TEST(Dictation, SwitchingWindowsKeepsTheRowAndPasteLastPastesItInTheNewWindow) {
  road::Road r;
  ASSERT_TRUE(r.speech_ok);
  road::PhaseLog phases;
  r.press_chord();
  ASSERT_TRUE(r.wait_speech_played());
  // The front window changes between press and release, so the dictation ends in front of another
  // application than the one it began in.
  r.desktop->set_frontmost(r.other);
  r.release_chord();
  ASSERT_TRUE(r.wait_settled(phases));

  EXPECT_EQ(r.phase(), bar::BarPhase::error("Not pasted: you switched windows. See History."));
  EXPECT_EQ(r.field_text(r.editor), "Dear team: ");
  EXPECT_EQ(r.field_text(r.other), "");
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_FALSE(hotkeys::dictation_active());

  // Sent without a chord while the second application is still in front, so that is where the text
  // must land.
  r.sender.send(runtime::HotkeyAction::PasteLast);
  EXPECT_TRUE(r.wait_for([&] { return r.field_text(r.other) == "Hello, world."; }));
  // Waited for separately, because the text can show up in the field before the old clipboard is
  // back.
  EXPECT_TRUE(r.wait_for([&] { return clip(r) == old_clipboard(); }));
}

// Returns the first plain-text entry of any item, or no value if there is none, which differs from
// an empty text.
std::optional<std::string> clipboard_text(const road::Road& r) {
  for (const auto& item : r.desktop->pasteboard_items()) {
    for (const auto& [type, bytes] : item.types) {
      if (type == platform::kPlainTextType) return std::string(bytes.begin(), bytes.end());
    }
  }
  return std::nullopt;
}

// A paste the session cannot finish says why on the bar at that paste, and again
// at PasteLast; the row stays in History either way.
TEST(Dictation, APasteTheSessionCannotFinishSaysWhyOnTheBarEachTime) {
  struct Row {
    const char* name;
    // False removes the key poster: the text can still reach the clipboard, but no paste key can
    // be sent.
    bool keys;
    // False removes the pasteboard, so the dictated text cannot even be put there.
    bool clipboard;
    const char* bar;
    const char* clipboard_after;  // none: the desktop's clipboard was never reached
    const char* log;
  };
  const Row rows_[] = {
      {"no key path", false, true, "Copied. Press Ctrl+V to paste.", "Hello, world.", "left 13 chars on the clipboard"},
      {"no clipboard", true, false, "Orvel can't reach the clipboard here.", "old clipboard",
       "Stop failed: no pasteboard"},
  };
  for (const auto& row : rows_) {
    SCOPED_TRACE(row.name);
    road::Road r;
    ASSERT_TRUE(r.speech_ok);
    // Removed after the Road has installed its desktop and before the press, so the whole
    // dictation runs without it.
    if (!row.keys) platform::set_key_poster(nullptr);
    if (!row.clipboard) platform::set_pasteboard(nullptr);
    road::PhaseLog phases;
    r.press_chord();
    ASSERT_TRUE(r.wait_speech_played());
    r.release_chord();
    ASSERT_TRUE(r.wait_settled(phases));

    EXPECT_EQ(r.phase(), bar::BarPhase::error(row.bar));
    EXPECT_EQ(r.field_text(r.editor), "Dear team: ");
    // Without a key path the dictated text stays on the clipboard, since the user is told to paste
    // it by hand; otherwise the old content must be untouched.
    EXPECT_EQ(clipboard_text(r), row.clipboard_after);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_NE(r.log_text().find(row.log), std::string::npos) << r.log_text();
    EXPECT_EQ(r.log_text().find("pasted 13 chars"), std::string::npos);

    // The bar already shows this very error. Without the reset the wait below would succeed at
    // once, whether or not PasteLast did anything.
    bar::bar_set_phase(bar::BarPhase::idle());
    r.sender.send(runtime::HotkeyAction::PasteLast);
    EXPECT_TRUE(r.wait_for([&] { return r.phase() == bar::BarPhase::error(row.bar); }));
    EXPECT_EQ(clipboard_text(r), row.clipboard_after);
  }
}

TEST(Dictation, AFailedStreamFallsBackToUploadingTheRecording) {
  road::Road r;
  ASSERT_TRUE(r.speech_ok);
  support::StreamScript script;
  // Makes the live stream fail partway, so the transcript has to come from the upload checked
  // below.
  script.drop_after_audio = 3;
  r.relay.set_stream_script(script);
  r.relay.set_transcript("hello world");
  road::PhaseLog phases;
  r.press_chord();
  ASSERT_TRUE(r.wait_speech_played());
  r.release_chord();
  ASSERT_TRUE(r.wait_settled(phases));

  EXPECT_EQ(r.relay.requests("/transcribe").size(), 1u);
  EXPECT_EQ(r.field_text(r.editor), "Dear team: Hello, world.");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(r.phase(), bar::BarPhase::idle());
}

TEST(Dictation, ATooShortPressPastesNothingAndStoresNothing) {
  road::Road r;
  r.press_chord();
  r.release_chord();
  // Too short a Stop is Thinking only for an instant: wait for its log line.
  ASSERT_TRUE(r.wait_for([&] { return r.log_text().find("stop: ") != std::string::npos; }));
  // Idle alone would prove nothing, as the bar is also idle before the press; it counts only once
  // the stop line is in the log.
  ASSERT_TRUE(r.wait_for([&] { return r.phase() == bar::BarPhase::idle(); }));

  EXPECT_EQ(r.field_text(r.editor), "Dear team: ");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(r.phase(), bar::BarPhase::idle());
  EXPECT_NE(r.log_text().find(" -> too short or silent, nothing pasted"), std::string::npos);
  EXPECT_EQ(clip(r), old_clipboard());
}

}  // namespace

namespace {

// The polish window exists from here on for the whole program.
std::shared_ptr<webshell::FakeApp> polish_app() {
  // Built on the first call only. Recorded scripts therefore carry over between tests, which is
  // why later tests compare with a count taken before their action.
  static auto app = [] {
    auto a = std::make_shared<webshell::FakeApp>();
    (void)a->create_window({.label = "polish", .url = "polish.html", .visible = false});
    runtime::shared_app_handle().set(std::shared_ptr<webshell::App>(a));
    return a;
  }();
  return app;
}

// The editor copies `selection` when Command-C arrives; events still reach the tap.
void copy_on_command_c(road::Road& r, std::optional<std::string> selection) {
  // Weak, or the desktop would own itself through its observer.
  std::weak_ptr<platform::SimDesktop> weak = r.desktop;
  r.desktop->set_post_observer([weak, selection](const platform::KeyEvent& e) {
    auto desktop = weak.lock();
    // With no selection the key changes nothing on the pasteboard, just as a copy in an editor
    // with nothing selected.
    if (desktop && selection && e.type == platform::KeyEventType::KeyDown && e.key_code == platform::Key::C) {
      desktop->set_pasteboard_items({road::text_item(*selection)});
    }
    platform::sim::deliver_event(platform::sim::tap_event_from(e));
  });
}

// Counts the copy keystrokes; each puts `copied` on the clipboard. Events no
// longer reach the tap.
void count_copies(road::Road& r, std::atomic<int>& copies, std::string copied) {
  std::weak_ptr<platform::SimDesktop> weak = r.desktop;
  r.desktop->set_post_observer([weak, &copies, copied](const platform::KeyEvent& e) {
    auto desktop = weak.lock();
    if (desktop && e.type == platform::KeyEventType::KeyDown && e.key_code == platform::Key::C) {
      ++copies;
      desktop->set_pasteboard_items({road::text_item(copied)});
    }
  });
}

// Up to 8000 characters go to the box; a longer selection is refused there:
// no rewrite is asked for and Replace changes nothing (a rewrite of its first
// 8000 would replace all of it).
TEST(Polish, TheSelectionGoesToThePolishBoxUpTo8000CharactersAndALongerOneIsRefused) {
  auto app = polish_app();
  struct Row {
    std::size_t chars;
    const char* refused;
    const char* logged;
  };
  const Row rows_[] = {
      {8000, "", "polish: box opened for textedit, 8000 chars selected\n"},
      {9000,
       "This selection is too long to polish: 9,000 characters, and the most is 8,000. Select less and try again.",
       "polish: box opened for textedit, 9000 chars selected, too long to polish\n"},
  };
  for (const auto& row : rows_) {
    SCOPED_TRACE(row.chars);
    road::Road r;
    const std::string before = r.field_text(r.editor);
    copy_on_command_c(r, "  " + std::string(row.chars, 'x') + "\n");
    const auto scripts_before = app->scripts("polish").size();
    r.sender.send(runtime::HotkeyAction::Polish);
    ASSERT_TRUE(r.wait_for([&] { return app->scripts("polish").size() > scripts_before; }));
    const std::string shown(8000, 'x');
    {
      std::lock_guard lock(polish::polish_state_mutex());
      auto& p = polish::polish_state_unlocked();
      EXPECT_EQ(p.selected, shown);
      EXPECT_EQ(p.refused, row.refused);
      EXPECT_EQ(p.pid, r.editor);
      EXPECT_EQ(p.app, "textedit");
      EXPECT_EQ(p.title, "Notes");
    }
    EXPECT_EQ(app->scripts("polish").back(), "window.veskPolish && window.veskPolish.pull()");
    EXPECT_TRUE(app->window("polish")->visible);
    EXPECT_EQ(clip(r), old_clipboard());
    EXPECT_NE(r.log_text().find(row.logged), std::string::npos) << r.log_text();
    const base::Json taken = *polish::polish_take();
    if (*row.refused == '\0') {
      EXPECT_EQ(taken, shown);
      continue;
    }
    EXPECT_EQ(taken.dump(), base::Json({{"text", shown}, {"refused", row.refused}}).dump());
    auto run = polish::polish_run("shorter");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), row.refused);
    EXPECT_EQ(r.log_text().find("polish failed"), std::string::npos) << "the relay was asked";
    polish::polish_replace("Rewritten");
    ASSERT_TRUE(base::wait_background_idle(std::chrono::seconds(10)));
    EXPECT_EQ(r.field_text(r.editor), before) << "nothing is replaced";
    EXPECT_EQ(clip(r), old_clipboard());
    EXPECT_NE(r.log_text().find("polish: replace refused, the selection is too long"), std::string::npos);
  }
}

// A session that lets no app press keys: Replace leaves the rewrite on the
// clipboard and the bar says to paste it.
TEST(Polish, WithoutAKeyPathReplaceLeavesTheRewriteOnTheClipboardAndTheBarSaysSo) {
  auto app = polish_app();
  road::Road r;
  const std::string before = r.field_text(r.editor);
  copy_on_command_c(r, "hello there");
  const auto scripts_before = app->scripts("polish").size();
  r.sender.send(runtime::HotkeyAction::Polish);
  ASSERT_TRUE(r.wait_for([&] { return app->scripts("polish").size() > scripts_before; }));
  platform::set_key_poster(nullptr);
  polish::polish_replace("Hello there.");
  ASSERT_TRUE(r.wait_for([&] { return r.phase() == bar::BarPhase::error("Copied. Press Ctrl+V to paste."); }));
  ASSERT_TRUE(base::wait_background_idle(std::chrono::seconds(10)));
  EXPECT_EQ(r.field_text(r.editor), before);
  EXPECT_EQ(clipboard_text(r), "Hello there.");
  const auto log = r.log_text();
  EXPECT_NE(log.find("polish: no key path, the rewrite of 12 chars is on the clipboard for Ctrl+V"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("polish: replaced"), std::string::npos);
  bar::bar_set_phase(bar::BarPhase::idle());
}

// Modifiers let go before the chord's last key: a copy posted then would go to
// the hot-key grab instead of the application, so it waits for that key too.
TEST(Polish, TheCopyWaitsUntilTheChordsLastKeyIsUp) {
  auto app = polish_app();
  road::Road r;
  std::atomic<int> copies{0};
  count_copies(r, copies, "held text");
  const auto scripts_before = app->scripts("polish").size();
  hotkeys::with_hook_state([](hotkeys::HookState& s) { s.held.insert("p"); });
  r.sender.send(runtime::HotkeyAction::Polish);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(copies.load(), 0) << "copied while the chord's key was down";
  hotkeys::with_hook_state([](hotkeys::HookState& s) { s.held.erase("p"); });
  ASSERT_TRUE(r.wait_for([&] { return app->scripts("polish").size() > scripts_before; }));
  EXPECT_EQ(copies.load(), 1);
  std::lock_guard lock(polish::polish_state_mutex());
  EXPECT_EQ(polish::polish_state_unlocked().selected, "held text");
}

// Each terminal gives its selection as it offers it: by the copy key where it
// has one, from the primary selection where it has none (nothing is posted
// there: Ctrl+C would interrupt its program). Both selections stay the person's.
TEST(Polish, ATerminalGivesItsSelectionByItsCopyKeyOrAsThePrimarySelection) {
  auto app = polish_app();
  struct Row {
    const char* app;
    const char* selected;
    int copies;
  };
  const Row rows_[] = {
      {"xterm", "picked in the terminal", 0},
      {"urxvt", "picked in the terminal", 0},
      {"kitty", "copied text", 1},
      {"textedit", "copied text", 1},
  };
  for (const auto& row : rows_) {
    SCOPED_TRACE(row.app);
    road::Road r;
    auto term = r.desktop->add_app(row.app, "shell");
    r.desktop->set_focused_field(term, platform::SimField{.text = "$ ", .selection = platform::AxRange{2, 0}});
    r.desktop->set_frontmost(term);
    r.desktop->primary()->set_items({road::text_item("picked in the terminal")});
    std::atomic<int> copies{0};
    count_copies(r, copies, "copied text");
    const auto scripts_before = app->scripts("polish").size();
    r.sender.send(runtime::HotkeyAction::Polish);
    ASSERT_TRUE(r.wait_for([&] { return app->scripts("polish").size() > scripts_before; }));
    {
      std::lock_guard lock(polish::polish_state_mutex());
      auto& p = polish::polish_state_unlocked();
      EXPECT_EQ(p.selected, row.selected);
      EXPECT_EQ(p.app, row.app);
    }
    EXPECT_EQ(copies.load(), row.copies);
    EXPECT_EQ(clip(r), old_clipboard());
    EXPECT_EQ(r.desktop->primary()->text(), "picked in the terminal");
    r.desktop->set_post_observer(nullptr);
  }
}

TEST(Polish, NoSelectionShowsSelectSomeTextFirstAndLeavesTheClipboard) {
  auto app = polish_app();
  road::Road r;
  copy_on_command_c(r, std::nullopt);
  auto scripts_before = app->scripts("polish").size();
  r.sender.send(runtime::HotkeyAction::Polish);
  ASSERT_TRUE(r.wait_for([&] { return r.phase() == bar::BarPhase::error("Select some text first"); }));
  // An unchanged script count shows that the polish page was not told to pull anything.
  EXPECT_EQ(app->scripts("polish").size(), scripts_before);
  EXPECT_EQ(clip(r), old_clipboard());
}

}  // namespace
