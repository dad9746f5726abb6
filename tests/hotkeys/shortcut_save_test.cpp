#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/channel.h"
#include "base/file.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "hotkeys/shortcut.h"
#include "platform/sim/sim_desktop.h"
#include "settings/settings.h"
#include "support/scoped_env.h"

namespace {

using hotkeys::ShortcutSlot;

// The second value is the label that refusals quote, as in "Already used for Hands-free." The
// order counts too, because without_mouse picks an entry by position.
std::vector<ShortcutSlot> default_actions() {
  return {{"hold_to_talk", "Hold to talk", "alt+space"},
          {"hands_free", "Hands-free", "ctrl+windows+space"},
          {"paste_last", "Paste last dictation", "shift+alt+z"},
          {"copy_last", "Copy last dictation", "shift+alt+x"},
          {"hold_to_talk_mouse", "Hold to talk (mouse)", "mouse5"},
          {"polish", "Polish selected text", "ctrl+alt+p"}};
}

// Every other action on an F-key, so a lone modifier clashes with nothing.
std::vector<ShortcutSlot> f_key_actions() {
  auto actions = default_actions();
  int n = 1;
  // Gives f1 to f6 in list order. With the default chords, a lone ctrl would be refused as a part
  // of ctrl+windows+space.
  for (auto& a : actions) a.chord = "f" + std::to_string(n++);
  return actions;
}

std::vector<ShortcutSlot> without_mouse() {
  auto actions = default_actions();
  // Entry 4 is hold_to_talk_mouse. An empty chord clashes with nothing, so mouse5 becomes free for
  // another action.
  actions[4].chord = "";
  return actions;
}

// Stands in for the key labels that validate_shortcut takes as a callback, so its messages read
// F25 or Capslock for f25 and capslock.
std::string label(std::string_view name) {
  std::string out(name);
  // toupper is undefined for negative values, which a plain char can hold, hence the detour
  // through unsigned char. The check for empty keeps out[0] within the string.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

TEST(ShortcutSave, ChordsTheTapCanProduceAreStoredCanonically) {
  struct Row {
    const char* id;
    const char* chord;
    base::Result<std::string> want;
    std::vector<ShortcutSlot> actions = default_actions();
  };
  const Row rows[] = {
      {"hold_to_talk", "a", base::fail("Add Ctrl, Alt or Super so normal typing still works.")},
      {"hold_to_talk", "space", base::fail("Add Ctrl, Alt or Super so normal typing still works.")},
      {"hold_to_talk", "shift+f5", base::fail("Add Ctrl, Alt or Super so normal typing still works.")},
      {"hold_to_talk", "f5", "f5"},
      {"hold_to_talk", "F05", "f5"},
      {"hold_to_talk", "mouse4", "mouse4"},
      {"hold_to_talk", "Space + Alt", "alt+space"},
      {"hold_to_talk", "q+Windows+alt+Shift+ctrl", "ctrl+shift+alt+windows+q"},
      {"hold_to_talk", "ctrl", "ctrl", f_key_actions()},
      {"hold_to_talk", "mouse5", "mouse5", without_mouse()},
      {"hold_to_talk", "ctrl+windows+space", base::fail("Already used for Hands-free.")},
      {"hold_to_talk", "ctrl+space", base::fail("Clashes with Hands-free: one of the two is part of the other.")},
      {"hold_to_talk", "ctrl+windows+space+a",
       base::fail("Clashes with Hands-free: one of the two is part of the other.")},
      {"paste_last", "mouse5", base::fail("Already used for Hold to talk (mouse).")},
      {"hold_to_talk", "ctrl+f25", base::fail("Orvel cannot use the F25 key.")},
      {"hold_to_talk", "ctrl+f21", "ctrl+f21"},
      {"hold_to_talk", "F24", "f24"},
      {"hold_to_talk", "ctrl+capslock", base::fail("Orvel cannot use the Capslock key.")},
      {"hold_to_talk", "ctrl+mouse3", base::fail("Orvel cannot use the Mouse3 key.")},
      {"hold_to_talk", "ctrl+Escape", base::fail("Esc cancels, so it cannot be a shortcut.")},
      {"hold_to_talk", "+", base::fail("Press at least one key.")},
      {"hold_to_talk", "", base::fail("Press at least one key.")},
      {"nope", "ctrl+f9", base::fail("Unknown shortcut.")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.id) + " " + r.chord);
    EXPECT_EQ(hotkeys::validate_shortcut(r.id, r.chord, r.actions, label), r.want);
  }
}

}  // namespace

namespace {

// Gives each test a settings directory of its own and a matcher loaded from those settings, so
// that a save can be followed through both.
struct SaveCommand : ::testing::Test {
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Within one process the
    // tests use the same path in turn, which works because TearDown removes it.
    dir = std::filesystem::temp_directory_path() / ("orvel-shortcut-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
    ::setenv("VESK_CRED_MEMORY", "1", 1);
    auto [tx, rx] = base::channel<runtime::HotkeyAction>();
    actions = std::move(rx);
    // The directory is new, so these are the default settings. Their hold chord is ctrl+alt+space,
    // not the alt+space of the lists above.
    hotkeys::fill_hook_state(std::move(tx), hotkeys::chords_from_config(config::load_config()));
  }
  void TearDown() override {
    hotkeys::clear_hook_state();
    // A capture is process-wide as well; one left open would take the keys of the next test before
    // the matcher sees them.
    hotkeys::shortcut_capture(false);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  base::Receiver<runtime::HotkeyAction> actions;
};

TEST_F(SaveCommand, StoresTheCanonicalChordAndHandsItToTheMatcher) {
  // Typed with spaces and a leading zero, so the stored text can match only if the canonical form
  // was saved and not the input.
  auto snapshot = hotkeys::shortcut_save("hold_to_talk", "ctrl + F05");
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["shortcuts"][0]["chord"], "ctrl+f5");
  // Loads the settings again instead of trusting the returned snapshot.
  EXPECT_EQ(config::load_config().hold_to_talk, "ctrl+f5");
  EXPECT_FALSE(hotkeys::match_hotkey("ctrl", true));
  EXPECT_TRUE(hotkeys::match_hotkey("f5", true));
  // The hook state was filled with the old chord in SetUp, so this Start shows that the save
  // itself replaced it.
  EXPECT_EQ(actions.try_recv(), runtime::HotkeyAction::Start);
  auto log = base::read_file(dir / "vesk.log").value_or("");
  EXPECT_NE(log.find("shortcut hold_to_talk is now ctrl+f5"), std::string::npos);
}

TEST_F(SaveCommand, ARefusalChangesNeitherTheSettingsNorTheMatcher) {
  const std::pair<const char*, const char*> refused[] = {
      {"ctrl+f25", "Orvel cannot use the F25 key."},
      {"ctrl+windows+space", "Already used for Hands-free."},
      {"shift+a", "Add Ctrl, Alt or Super so normal typing still works."},
  };
  for (auto [chord, text] : refused) {
    auto answer = hotkeys::shortcut_save("hold_to_talk", chord);
    ASSERT_FALSE(answer) << chord;
    EXPECT_EQ(answer.error(), text);
  }
  // Still the default, after three refusals in a row.
  EXPECT_EQ(config::load_config().hold_to_talk, "ctrl+alt+space");
  hotkeys::match_hotkey("ctrl", true);
  hotkeys::match_hotkey("alt", true);
  // The old chord keeps working, so the matcher was not given a refused one either.
  EXPECT_TRUE(hotkeys::match_hotkey("space", true));
}

TEST_F(SaveCommand, AChordTheDesktopKeepsIsRefusedForEveryAction) {
  auto desktop = platform::install_sim_desktop();
  // The first argument is the desktop's name for the action. It appears in the log, while the
  // user's message names just the keys.
  desktop->add_desktop_chord("activate-window-menu", {"alt", "space"});
  desktop->add_desktop_chord("switch-input-source", {"windows", "space"});
  desktop->add_desktop_chord("terminal", {"ctrl", "alt", "t"});
  struct Row {
    const char* id;
    const char* chord;
    base::Result<std::string> stored;
  };
  const Row rows[] = {
      {"hold_to_talk", "Space + Alt", base::fail("Alt+Space is taken by the desktop.")},
      {"hands_free", "windows+space", base::fail("Super+Space is taken by the desktop.")},
      {"polish", "T+ctrl+alt", base::fail("Ctrl+Alt+T is taken by the desktop.")},
      // Only the exact chord is the desktop's.
      {"hold_to_talk", "ctrl+alt+space", "ctrl+alt+space"},
      {"hold_to_talk", "shift+alt+space", "shift+alt+space"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.id) + " " + r.chord);
    // Accepted rows change the settings for the rows after them, so the comparison needs the state
    // just before this save.
    auto before = config::load_config();
    auto answer = hotkeys::shortcut_save(r.id, r.chord);
    if (!r.stored) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), r.stored.error());
      // Compares all the shortcuts, which also catches a refusal that altered some other action.
      EXPECT_EQ(hotkeys::shortcut_texts(config::load_config()), hotkeys::shortcut_texts(before));
    } else {
      ASSERT_TRUE(answer) << answer.error();
      // The accepted rows are all for hold_to_talk; a row that stores another action would have to
      // read a different field.
      EXPECT_EQ(config::load_config().hold_to_talk, *r.stored);
    }
  }
  auto log = base::read_file(dir / "vesk.log").value_or("");
  EXPECT_NE(log.find("shortcut hold_to_talk: alt+space is the desktop's activate-window-menu"), std::string::npos);
  // Puts in a new desktop so that the chords added above do not reach later tests.
  platform::install_sim_desktop();
}

TEST_F(SaveCommand, TheDesktopShortcutIsOfferedWrittenAndFollowsTheHandsFreeChord) {
  auto desktop = platform::install_sim_desktop();
  EXPECT_EQ(hotkeys::desktop_shortcut(false), (base::Json{{"offered", false}})) << "Orvel hears its keys here";
  EXPECT_FALSE(hotkeys::desktop_shortcut(true));
  EXPECT_EQ(desktop->command_shortcut(), std::nullopt);

  desktop->set_key_release_missing(true);
  auto before = hotkeys::desktop_shortcut(false);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before,
            (base::Json{{"offered", true}, {"written", false}, {"current", false}, {"chord", "ctrl+windows+space"}}));
  EXPECT_EQ(desktop->command_shortcut(), std::nullopt) << "asking writes nothing";

  auto written = hotkeys::desktop_shortcut(true);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["written"], true);
  EXPECT_EQ((*written)["current"], true);
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  auto entry = desktop->command_shortcut();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Orvel hands-free");
  // The command carries this run's data folder, so it reaches this Orvel and no other.
  const std::string command = "'env' 'VESK_DATA_DIR=" + dir.string() + "' '" + program + "' '--hotkey' 'hands-free'";
  EXPECT_EQ(entry->command, command);
  EXPECT_EQ(entry->keys, (std::vector<std::string>{"ctrl", "windows", "space"}));

  // A new hands-free chord goes to the entry; another action's chord does not.
  ASSERT_TRUE(hotkeys::shortcut_save("hands_free", "ctrl+alt+f9"));
  EXPECT_EQ(desktop->command_shortcut()->keys, (std::vector<std::string>{"ctrl", "alt", "f9"}));
  ASSERT_TRUE(hotkeys::shortcut_save("polish", "ctrl+alt+f8"));
  EXPECT_EQ(desktop->command_shortcut()->keys, (std::vector<std::string>{"ctrl", "alt", "f9"}));
  EXPECT_EQ((*hotkeys::desktop_shortcut(false))["current"], true);

  // A chord the desktop took meanwhile is not written.
  desktop->add_desktop_chord("screensaver", {"ctrl", "alt", "f9"});
  auto taken = hotkeys::desktop_shortcut(true);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Ctrl+Alt+F9 is taken by the desktop.");
  auto log = base::read_file(dir / "vesk.log").value_or("");
  EXPECT_NE(log.find("desktop shortcut: hands-free on ctrl+alt+f9 runs " + command), std::string::npos) << log;
  {
    support::ScopedEnv tag("VESK_INSTANCE_TAG", "b");
    ASSERT_TRUE(hotkeys::shortcut_save("hands_free", "ctrl+alt+f7"));
    EXPECT_EQ(
        desktop->command_shortcut()->command,
        "'env' 'VESK_DATA_DIR=" + dir.string() + "' 'VESK_INSTANCE_TAG=b' '" + program + "' '--hotkey' 'hands-free'");
  }
  platform::install_sim_desktop();
}

TEST_F(SaveCommand, WhereOnlyTheDesktopShortcutWorksTheOtherRowsAreNotAvailableHere) {
  auto desktop = platform::install_sim_desktop();
  auto statuses = [] {
    std::map<std::string, std::string> out;
    const auto snapshot = settings::settings_snapshot(config::Config{});
    for (const auto& row : snapshot["shortcuts"]) {
      out[row["id"].get<std::string>()] =
          row["status"].get<std::string>() + "/" + row["status_text"].get<std::string>();
    }
    return out;
  };
  for (bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "no key release" : "keys reach Orvel");
    desktop->set_key_release_missing(missing);
    auto [tx, rx] = base::channel<runtime::HotkeyAction>();
    {
      auto threads = hotkeys::start_hooks(std::move(tx), config::Config{});
      for (const auto& [id, status] : statuses()) {
        bool marked = missing && id != "hands_free";
        EXPECT_EQ(status, marked ? "unavailable/Not available here" : "/") << id;
      }
      EXPECT_EQ(hotkeys::only_desktop_shortcut(), missing);
      const auto snapshot = settings::settings_snapshot(config::Config{});
      for (const auto& row : snapshot["shortcuts"]) {
        if (row["id"] != "hands_free") continue;
        EXPECT_EQ(row["desc"],
                  missing ? "Tap to start, tap again to finish." : "Tap to start, tap again to finish. Esc cancels.");
      }
    }
    hotkeys::clear_hook_state();
  }
  platform::install_sim_desktop();
}

TEST_F(SaveCommand, PollAnswersTheLabelsOfTheCapturedChord) {
  auto empty = hotkeys::shortcut_poll();
  EXPECT_EQ(empty.dump(), R"({"keys":[],"chord":"","done":false,"cancelled":false})");
  hotkeys::shortcut_capture(true);
  for (auto [name, down] :
       {std::pair{"ctrl", true}, {"alt", true}, {"p", true}, {"p", false}, {"alt", false}, {"ctrl", false}}) {
    hotkeys::capture_key(name, down);
  }
  auto poll = hotkeys::shortcut_poll();
  EXPECT_EQ(poll["keys"], (base::Json{"Ctrl", "Alt", "P"}));
  EXPECT_EQ(poll["chord"], "ctrl+alt+p");
  EXPECT_EQ(poll["done"], true);
  EXPECT_EQ(poll["cancelled"], false);
}

}  // namespace
