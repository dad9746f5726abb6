// GNOME's key settings through GSettings' keyfile backend and the installed
// schemas: the chords the desktop keeps, and Orvel's custom shortcut entry
// written beside the person's own.

#include <gtest/gtest.h>
#include <glib.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "platform/linux/gnome_keys.h"

namespace {

namespace fs = std::filesystem;
using platform::linux_desktop::chord_of_accelerator;
using platform::linux_desktop::CustomShortcut;
using platform::linux_desktop::gnome_accelerator;
using platform::linux_desktop::GnomeKeys;
using platform::linux_desktop::KeyNames;
using platform::linux_desktop::kOwnShortcutPath;

// Each row is checked forwards, and the rows with an accelerator are also parsed back to the same
// keys. Modifiers come out in a fixed order, not the caller's: windows, shift, f5 gives
// <Shift><Super>F5. The rows with none hold a mouse button, modifiers without a key, or two
// ordinary keys.
TEST(GnomeAccelerator, ChordsGoBothWaysAndWhatGnomeCannotBindIsNone) {
  struct Row {
    std::vector<std::string> keys;
    std::optional<std::string> accelerator;
  };
  const Row rows[] = {
      {{"alt", "space"}, "<Alt>space"},
      {{"ctrl", "windows", "space"}, "<Control><Super>space"},
      {{"windows", "shift", "f5"}, "<Shift><Super>F5"},
      {{"ctrl", "alt", "enter"}, "<Control><Alt>Return"},
      {{"ctrl", "backspace"}, "<Control>BackSpace"},
      {{"ctrl", "tab"}, "<Control>Tab"},
      {{"alt", "7"}, "<Alt>7"},
      {{"mouse4"}, std::nullopt},
      {{"ctrl", "mouse5"}, std::nullopt},
      {{"ctrl", "alt"}, std::nullopt},
      {{"ctrl", "a", "b"}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.accelerator.value_or("none"));
    EXPECT_EQ(gnome_accelerator(r.keys), r.accelerator);
    // A refused chord has no accelerator text, so there is nothing to parse back.
    if (r.accelerator) {
      EXPECT_EQ(chord_of_accelerator(*r.accelerator), KeyNames(r.keys.begin(), r.keys.end()));
    }
  }
}

// These spellings are only read. Several of them mean one key, so they could not survive a round
// trip: <Primary> and <Ctrl> both become ctrl, and KP_Enter becomes enter just as Return does.
TEST(GnomeAccelerator, ReadsTheDesktopsSpellingsAndSkipsKeysWithoutAName) {
  const std::pair<const char*, std::optional<KeyNames>> rows[] = {
      {"<Primary><Super>Return", KeyNames{"ctrl", "windows", "enter"}},
      {"<Super>H", KeyNames{"windows", "h"}},
      {"<Mod1><Mod4>KP_Enter", KeyNames{"alt", "windows", "enter"}},
      {"<Ctrl><Shift>Escape", KeyNames{"ctrl", "shift", "esc"}},
      {"F10", KeyNames{"f10"}},
      {"<Super><Shift>Page_Up", std::nullopt},
      {"<Control><Alt>Delete", std::nullopt},
      {"<Hyper>a", std::nullopt},
      {"<Alt", std::nullopt},
      {"<Alt>", std::nullopt},
      {"F25", std::nullopt},
      {"disabled", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [accelerator, chord] : rows) {
    SCOPED_TRACE(accelerator);
    EXPECT_EQ(chord_of_accelerator(accelerator), chord);
  }
}

// GNOME runs a custom shortcut's command through g_shell_parse_argv.
TEST(GnomeCommand, AQuotedProgramPathParsesBackAsOneArgumentWhateverItHolds) {
  // The paths hold a space, a single quote, and then shell syntax with a backslash and a double
  // quote. g_shell_parse_argv splits and unquotes but expands nothing, so $HOME and the backquotes
  // must come back literally.
  for (std::string path : {"/usr/bin/orvel", "/home/a b/orvel", "/opt/it's/orvel", "/tmp/$HOME;rm -rf ~/`x`/\\\"/orvel"}) {
    SCOPED_TRACE(path);
    std::string command = platform::command_line({path, "--hotkey", "hands-free"});
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr));
    // Fatal, because the checks below index argv up to 2.
    ASSERT_EQ(argc, 3);
    EXPECT_EQ(std::string(argv[0]), path);
    EXPECT_EQ(std::string(argv[1]), "--hotkey");
    EXPECT_EQ(std::string(argv[2]), "hands-free");
    // Frees the strings together with the array, which the parser allocated for the caller.
    g_strfreev(argv);
  }
}

// Gives each test a keyfile of its own in a temporary directory, so the settings of the person
// running it stay untouched. The directory name holds only the process id; removing it in TearDown
// is what lets the next test in the same process start without a keyfile.
class GnomeKeyfile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("orvel-gnome-keys-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    file = dir / "keyfile";
    // A skip here keeps the test body from running, but TearDown still runs and removes the
    // directory just made.
    if (!GnomeKeys::keyfile(file).custom_shortcuts_supported()) {
      GTEST_SKIP() << "GNOME's key schemas are missing: install gnome-settings-daemon-common and gsettings-desktop-schemas";
    }
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& text) { ASSERT_TRUE(base::atomic_write(file, text)); }

  fs::path dir, file;
};

// In a keyfile the group is the settings path without its outer slashes, while the list holds the
// full path with them. Values are GVariant text, which is why the strings carry their own quotes.
constexpr const char* kPersonsTerminal = R"([org/gnome/settings-daemon/plugins/media-keys]
custom-keybindings=['/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/']

[org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0]
name='Terminal'
command='foot'
binding='<Control><Alt>t'
)";

// The file sets only the custom shortcut, so the other owners come from the defaults of the
// installed schemas. A built-in chord is answered with its settings key, a custom one with the
// entry's name.
TEST_F(GnomeKeyfile, TheDesktopsOwnChordsAreFoundInItsSettings) {
  write(kPersonsTerminal);
  auto keys = GnomeKeys::keyfile(file);
  struct Row {
    std::vector<std::string> chord;
    std::optional<std::string> owner;
  };
  // The whole chord has to match: alt+space is taken while ctrl+alt+space is free, and adding
  // shift to windows+space changes the owner.
  const Row rows[] = {
      {{"alt", "space"}, "activate-window-menu"},
      {{"windows", "space"}, "switch-input-source"},
      {{"shift", "windows", "space"}, "switch-input-source-backward"},
      {{"windows", "l"}, "screensaver"},
      {{"windows"}, "overlay-key"},
      {{"ctrl", "alt", "t"}, "Terminal"},
      {{"ctrl", "windows", "space"}, std::nullopt},
      {{"ctrl", "alt", "space"}, std::nullopt},
      {{"mouse5"}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.owner.value_or("free"));
    EXPECT_EQ(keys.owner_of(r.chord), r.owner);
  }
}

TEST_F(GnomeKeyfile, AChordThePersonFreedInTheDesktopsSettingsIsFree) {
  // An empty list needs the @as type, since GVariant cannot infer the element type from no
  // elements. Set explicitly, it overrides the schema default that otherwise claims alt+space.
  write("[org/gnome/desktop/wm/keybindings]\nactivate-window-menu=@as []\n");
  EXPECT_EQ(GnomeKeys::keyfile(file).owner_of({"alt", "space"}), std::nullopt);
  write("[org/gnome/desktop/wm/keybindings]\nactivate-window-menu=['<Super>F9']\n");
  EXPECT_EQ(GnomeKeys::keyfile(file).owner_of({"windows", "f9"}), "activate-window-menu");
}

TEST_F(GnomeKeyfile, OrvelsEntryJoinsThePersonsListAndAWriteAgainUpdatesOnlyIt) {
  write(kPersonsTerminal);
  const CustomShortcut terminal{"/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/",
                                "Terminal", "foot", "<Control><Alt>t"};
  const std::string own(kOwnShortcutPath);
  {
    // The block destroys this object before the file is opened again below.
    auto keys = GnomeKeys::keyfile(file);
    ASSERT_TRUE(keys.write_own("Orvel hands-free", "'/usr/bin/orvel' --hotkey hands-free", "<Control><Super>space"));
  }
  // Read back through a new backend on the same file: it is on disk.
  auto keys = GnomeKeys::keyfile(file);
  // The person's entry keeps its place and its values, and the new one is appended after it.
  EXPECT_EQ(keys.custom_shortcuts(),
            (std::vector<CustomShortcut>{
                terminal, {own, "Orvel hands-free", "'/usr/bin/orvel' --hotkey hands-free", "<Control><Super>space"}}));
  EXPECT_EQ(keys.owner_of({"ctrl", "windows", "space"}), std::nullopt) << "Orvel's own entry is not the desktop's";

  // The second write goes to the same path, so the list still has two entries and only the command
  // and binding of the second change.
  ASSERT_TRUE(keys.write_own("Orvel hands-free", "'/opt/orvel' --hotkey hands-free", "<Control><Super>F9"));
  EXPECT_EQ(GnomeKeys::keyfile(file).custom_shortcuts(),
            (std::vector<CustomShortcut>{
                terminal, {own, "Orvel hands-free", "'/opt/orvel' --hotkey hands-free", "<Control><Super>F9"}}));
}

TEST_F(GnomeKeyfile, TheDesktopKeysOfAGnomeSessionWriteHotKeyNamesAndReadThemBack) {
  // The flags say whether this is a GNOME session and whether key releases fail to arrive. The
  // shortcut is offered only when both are true, as the two objects further down show.
  platform::linux_desktop::GnomeDesktopKeys gnome(GnomeKeys::keyfile(file), true, true);
  EXPECT_TRUE(gnome.command_shortcut_offered());
  EXPECT_EQ(gnome.command_shortcut(), std::nullopt);
  // Takes key names where write_own takes an accelerator, so the chord is translated on the way in
  // and back again when read.
  ASSERT_TRUE(gnome.write_command_shortcut({"Orvel hands-free", "orvel --hotkey hands-free", {"ctrl", "windows", "space"}}));
  auto written = gnome.command_shortcut();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->command, "orvel --hotkey hands-free");
  EXPECT_EQ(KeyNames(written->keys.begin(), written->keys.end()), (KeyNames{"ctrl", "windows", "space"}));
  // mouse4 has no accelerator, so the write is refused.
  EXPECT_FALSE(gnome.write_command_shortcut({"Orvel hands-free", "orvel --hotkey hands-free", {"mouse4"}}));
  EXPECT_EQ(gnome.chord_owner({"alt", "space"}), "activate-window-menu");

  // Elsewhere nothing is offered, owned or written.
  platform::linux_desktop::GnomeDesktopKeys other(GnomeKeys::keyfile(file), false, true);
  EXPECT_FALSE(other.command_shortcut_offered());
  EXPECT_EQ(other.chord_owner({"alt", "space"}), std::nullopt);
  // ctrl+f9 could be bound in GNOME, so it is the session flag that refuses here, not the chord.
  EXPECT_FALSE(other.write_command_shortcut({"n", "c", {"ctrl", "f9"}}));
  // GNOME where key releases arrive (X11, /dev/input): hold-to-talk works, nothing to offer.
  platform::linux_desktop::GnomeDesktopKeys hearing(GnomeKeys::keyfile(file), true, false);
  EXPECT_FALSE(hearing.command_shortcut_offered());
}

TEST_F(GnomeKeyfile, AFirstEntryStartsTheListAndABadPathInItIsSkipped) {
  // GSettings paths must start and end with a slash and hold no double slash; each of these breaks
  // one of those rules.
  write("[org/gnome/settings-daemon/plugins/media-keys]\ncustom-keybindings=['no-slashes', '/a//b/']\n");
  auto keys = GnomeKeys::keyfile(file);
  EXPECT_TRUE(keys.custom_shortcuts().empty());
  ASSERT_TRUE(keys.write_own("Orvel hands-free", "orvel --hotkey hands-free", "<Alt>F9"));
  auto entries = GnomeKeys::keyfile(file).custom_shortcuts();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, kOwnShortcutPath);
  // The person's entries stay in the list even where Orvel cannot read them.
  auto text = base::read_file(file).value_or("");
  // Looks at the raw text because custom_shortcuts leaves the bad paths out. The new path must
  // follow both of them in the same list.
  EXPECT_NE(text.find("'no-slashes', '/a//b/', '" + std::string(kOwnShortcutPath) + "'"), std::string::npos) << text;
}

}  // namespace
