// The Wayland session: which service serves each capability, sway's chords
// and bindings, and the services against a headless sway with programs not
// written here (wl-copy, wl-paste, wtype, swaymsg, foot) as the other side.

#include <gtest/gtest.h>
#include <linux/input.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "bar_state/bar_state.h"
#include "base/channel.h"
#include "base/json.h"
#include "clipboard/clipboard.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "focus/focus.h"
#include "hotkeys/hotkeys.h"
#include "platform/accessibility.h"
#include "platform/event_tap.h"
#include "platform/keys.h"
#include "platform/linux/atspi.h"
#include "platform/linux/clipboard.h"
#include "platform/pasteboard.h"
#include "platform/sim/sim_desktop.h"
#include "platform/wayland/data_control.h"
#include "platform/wayland/evdev.h"
#include "platform/wayland/foreign_toplevel.h"
#include "platform/wayland/gnome_input.h"
#include "platform/wayland/kept_clipboard.h"
#include "platform/wayland/mutter_clipboard.h"
#include "platform/wayland/session.h"
#include "platform/wayland/sway.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/wayland/wayland_desktop.h"
#include "platform/workspace.h"
#include "runtime/jobs.h"
#include "runtime/shortcut_status.h"
#include "support/scoped_env.h"
#include "support/wayland_session.h"

namespace {

using namespace platform::wayland;
using namespace wayland_test;
using platform::Key;
using platform::KeyFlags;
using platform::TapEvent;
using platform::TapEventType;

// --- Session detection -------------------------------------------------------

TEST(SessionPlan, EachCapabilityGoesToWhatTheSessionOffers) {
  // Besides the seat, each interface here feeds one service: data control the clipboard, the
  // virtual keyboard the keys, the toplevel list the focus. The row that offers only data control
  // loses its keys and falls back to AT-SPI for the focus.
  const std::set<std::string, std::less<>> wlroots = {"wl_seat", "zwlr_data_control_manager_v1",
                                                      "zwp_virtual_keyboard_manager_v1",
                                                      "zwlr_foreign_toplevel_manager_v1"};
  // The same pair goes to a Plasma row and to a GNOME row. Plasma takes both its keys and its hot
  // keys from it; GNOME's line stays as it is without a portal.
  const std::set<std::string, std::less<>> portal = {"org.freedesktop.portal.GlobalShortcuts",
                                                     "org.freedesktop.portal.RemoteDesktop"};
  struct Row {
    const char* name;
    // Filled by position, so a field added in the middle would shift all rows. In these rows the
    // second flag goes with XWayland, the third with sway, and the one after the two sets with
    // access to the input devices. The portal's interfaces come last and are left at their default
    // where a row omits them.
    SessionFacts facts;
    const char* line;
  } rows[] = {
      {"sway", {true, false, true, wlroots, {}, false},
       "desktop: wayland (sway): clipboard data-control, keys virtual keyboard, hot keys sway bindings, "
       "focus sway IPC, field AT-SPI"},
      {"other_wlroots", {true, false, false, wlroots, {"org.a11y.Bus"}, false},
       "desktop: wayland (wlroots): clipboard data-control, keys virtual keyboard, hot keys none, "
       "focus foreign-toplevel, field AT-SPI"},
      {"wlroots_without_toplevels", {true, false, false, {"wl_seat", "zwlr_data_control_manager_v1"}, {}, false},
       "desktop: wayland (wlroots): clipboard data-control, keys none, hot keys none, focus AT-SPI, field AT-SPI"},
      {"gnome_with_xwayland", {true, true, false, {"wl_seat"}, {"org.gnome.Mutter.RemoteDesktop"}, false},
       "desktop: wayland (GNOME): clipboard X11 CLIPBOARD, keys GNOME remote input, hot keys none, focus AT-SPI, "
       "field AT-SPI"},
      // Group input: a read-only watcher of the input devices.
      {"gnome_with_input_access", {true, true, false, {"wl_seat"}, {"org.gnome.Mutter.RemoteDesktop"}, true},
       "desktop: wayland (GNOME): clipboard X11 CLIPBOARD, keys GNOME remote input, hot keys evdev (read only), "
       "focus AT-SPI, field AT-SPI"},
      {"gnome_without_xwayland", {true, false, false, {"wl_seat"}, {"org.gnome.Mutter.RemoteDesktop"}, false},
       "desktop: wayland (GNOME): clipboard GNOME remote desktop, keys GNOME remote input, hot keys none, "
       "focus AT-SPI, field AT-SPI"},
      // Plasma whose portal answers neither interface.
      {"plasma_5_27", {true, true, false, {"wl_seat", "zwlr_data_control_manager_v1"}, {"org.kde.KWin"}, false},
       "desktop: wayland (Plasma): clipboard data-control, keys none, hot keys none, focus AT-SPI, field AT-SPI"},
      // The portal's shortcuts come before a watcher of the input devices.
      {"plasma_with_portal",
       {true, true, false, {"wl_seat", "zwlr_data_control_manager_v1"}, {"org.kde.KWin"}, true, portal},
       "desktop: wayland (Plasma): clipboard data-control, keys RemoteDesktop portal, hot keys GlobalShortcuts "
       "portal, focus AT-SPI, field AT-SPI"},
      {"plasma_portal_without_shortcuts",
       {true, false, false, {"wl_seat", "zwlr_data_control_manager_v1"}, {"org.kde.KWin"}, true,
        {"org.freedesktop.portal.RemoteDesktop"}},
       "desktop: wayland (Plasma): clipboard data-control, keys RemoteDesktop portal, hot keys evdev (read only), "
       "focus AT-SPI, field AT-SPI"},
      // Only Plasma's portal is asked: GNOME keeps its own paths.
      {"gnome_with_portal", {true, true, false, {"wl_seat"}, {"org.gnome.Mutter.RemoteDesktop"}, false, portal},
       "desktop: wayland (GNOME): clipboard X11 CLIPBOARD, keys GNOME remote input, hot keys none, focus AT-SPI, "
       "field AT-SPI"},
      // XWayland alone reaches no native window: neither its keys nor its clipboard.
      {"unknown_with_xwayland", {true, true, false, {"wl_seat"}, {}, false},
       "desktop: wayland (other): clipboard none, keys none, hot keys none, focus none, field AT-SPI"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing the finished log line checks the desktop's name and all five choices at once,
    // along with the wording a reader of the log sees. A changed label therefore means changed
    // rows.
    EXPECT_EQ(plan_log_line(plan_session(row.facts)), row.line);
  }
}

// Two things must hold together: the desktop is GNOME, and no hot key service was found. The
// Plasma row has no global keys either and still answers false, and input access alone turns the
// GNOME answer to false.
TEST(SessionPlan, OnlyGnomeWithoutGlobalKeysOrInputAccessMissesKeyReleases) {
  const std::set<std::string, std::less<>> gnome = {"org.gnome.Mutter.RemoteDesktop"};
  const std::pair<SessionFacts, bool> rows[] = {
      {{true, false, false, {"wl_seat"}, gnome, false}, true},
      {{true, true, false, {"wl_seat"}, gnome, false}, true},
      {{true, true, false, {"wl_seat"}, gnome, true}, false},                  // evdev hears releases
      {{true, false, true, {"wl_seat"}, {}, false}, false},                    // sway bindings
      {{true, true, false, {"wl_seat"}, {"org.kde.KWin"}, false}, false},      // no keys at all, not GNOME's case
  };
  for (const auto& [facts, missing] : rows) {
    // The plan's log line is printed on failure because these rows carry no names.
    EXPECT_EQ(key_release_missing(plan_session(facts)), missing) << plan_log_line(plan_session(facts));
  }
}

// --- sway chords and bindings ------------------------------------------------

TEST(SwayChords, ChordsBecomeSwayCombosOrAreRefused) {
  // Modifiers come out in the fixed order Ctrl, Shift, Mod1, Mod4, however the chord lists them:
  // shift, windows, ctrl, alt, f9 gives Ctrl+Shift+Mod1+Mod4+F9. Refused are two ordinary keys,
  // modifiers alone, an empty name, a mouse button together with a key, and capslock.
  struct Row {
    std::vector<std::string> keys;
    const char* combo;  // null: refused
  } rows[] = {
      {{"alt", "space"}, "Mod1+space"},
      {{"ctrl", "space", "windows"}, "Ctrl+Mod4+space"},
      {{"shift", "windows", "ctrl", "alt", "f9"}, "Ctrl+Shift+Mod1+Mod4+F9"},
      {{"mouse4"}, "button8"},
      {{"mouse5", "ctrl"}, "Ctrl+button9"},
      {{"esc"}, "Escape"},
      {{"enter"}, "Return"},
      {{"backspace"}, "BackSpace"},
      {{"a", "b"}, nullptr},
      {{"ctrl", "alt"}, nullptr},
      {{""}, nullptr},
      {{"mouse4", "space"}, nullptr},
      {{"capslock"}, nullptr},
  };
  for (const auto& row : rows) {
    std::string joined;
    for (const auto& k : row.keys) joined += k + "+";
    SCOPED_TRACE(joined);
    auto combo = sway_combo(row.keys);
    // A refused row has no text to compare with, so it must leave the loop before the comparison
    // below reads the null pointer.
    if (!row.combo) {
      EXPECT_FALSE(combo);
      continue;
    }
    ASSERT_TRUE(combo) << combo.error();
    EXPECT_EQ(*combo, row.combo);
  }
}

// sway finds the binding to remove by its flags as well as its combo, so each unbind line has to
// repeat the flags of its bind line. With other flags the binding would stay behind.
TEST(SwayChords, BindingsPressWithoutRepeatReleaseAndUnbindWithTheSameFlags) {
  auto keys = chord_bindings("42", {"hold_to_talk", {"alt", "space"}});
  ASSERT_TRUE(keys) << keys.error();
  // nop does nothing in sway, but the binding event carries the command's text. Tag, action and
  // direction therefore travel in the command, in the shape that parse_binding_command takes
  // apart.
  EXPECT_EQ(keys->bind, (std::vector<std::string>{"bindsym --no-repeat Mod1+space nop orvel:42:hold_to_talk:down",
                                                  "bindsym --release Mod1+space nop orvel:42:hold_to_talk:up"}));
  EXPECT_EQ(keys->unbind,
            (std::vector<std::string>{"unbindsym --no-repeat Mod1+space", "unbindsym --release Mod1+space"}));
  // Without --whole-window sway heeds a button binding only over a window's title bar. The press
  // line for a mouse button has no --no-repeat, unlike that of a key.
  auto mouse = chord_bindings("42", {"hold_to_talk_mouse", {"mouse4"}});
  ASSERT_TRUE(mouse) << mouse.error();
  // The press comes first and the release last in both lists, which is why front and back are
  // enough to check one of each.
  EXPECT_EQ(mouse->bind.front(), "bindsym --whole-window button8 nop orvel:42:hold_to_talk_mouse:down");
  EXPECT_EQ(mouse->unbind.back(), "unbindsym --whole-window --release button8");
}

TEST(SwayConfig, CombosOfEverySpellingMeetInOne) {
  // Two spellings of a chord must end as the same string, since they are compared as text.
  // "Alt+Shift+Z" becomes "Shift+Mod1+z": Alt is Mod1, the modifiers are put in order and the key
  // goes to lower case. Mod2 has no other name here and passes through.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"Shift+Mod1+z", "Shift+Mod1+z"},
      {"Alt+Shift+Z", "Shift+Mod1+z"},
      {"mod4+control+Return", "Ctrl+Mod4+return"},
      {"Super+space", "Mod4+space"},
      {"Mod2+a", "Mod2+a"},
      {"F9", "f9"},
  };
  for (const auto& [given, want] : rows) EXPECT_EQ(canonical_combo(given), want) << given;
  // The form that takes a key code and flags has to give the very string the text form gives for
  // the same chord; this one equals the first two rows.
  EXPECT_EQ(canonical_combo(Key::Z, KeyFlags::Shift | KeyFlags::Alternate), "Shift+Mod1+z");
  EXPECT_EQ(canonical_combo(Key::Space, KeyFlags::Control | KeyFlags::Alternate), "Ctrl+Mod1+space");
}

TEST(SwayConfig, TheDefaultModesBindingsComeWithVariablesBlocksAndIncludes) {
  // The process id in the folder's name keeps test processes that run at the same time out of each
  // other's files.
  auto dir = std::filesystem::temp_directory_path() / ("orvel-sway-config-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "config.d");
  // The included file uses $mod from the main config, so variables reach into includes and $mod+F1
  // becomes Mod4+f1. Its unbindsym takes away the Mod1+q that the main config bound earlier, so
  // that chord is missing from the wanted set.
  std::ofstream(dir / "config.d" / "10-a.conf") << "bindsym $mod+F1 exec a\nunbindsym Mod1+q\n";
  std::ofstream(dir / "config.d" / "20-b.conf") << "bindsym --release Ctrl+Shift+x nop b\n";
  std::ofstream(dir / "extra") << "bindsym Mod1+e nop e\n";
  // $modifier_long begins with the name $mod, so the longer name has to win; otherwise
  // $modifier_long+k would turn into Mod4 followed by leftover letters instead of Ctrl+k. Bindings
  // inside the mode and bar blocks, the bindcode line and the commented line must not show up, and
  // an include of a file that does not exist must not end the reading.
  std::string config =
      "set $mod Mod4\n"
      "set $modifier_long Ctrl\n"
      "# bindsym Mod1+c commented out\n"
      "bindsym Shift+Mod1+z exec notify\n"
      "bindsym --no-repeat --to-code $mod+Return \\\n  exec foot\n"
      "bindsym $modifier_long+k nop long\n"
      "bindsym Mod1+q nop q\n"
      "bindsym {\n  $mod+x nop a\n  --release Ctrl+y nop b\n}\n"
      "mode \"resize\" {\n  bindsym Left nop c\n  bindsym Mod1+space mode default\n}\n"
      "bar {\n  bindsym button4 nop\n}\n"
      "bindcode 38 nop code\n"
      "include config.d/*.conf\n"
      "include " +
      (dir / "extra").string() +
      "\n"
      "include " +
      (dir / "missing").string() + "\n";
  auto got = config_bindings(config, (dir / "config").string());
  std::set<std::string> want = {"Shift+Mod1+z", "Mod4+return", "Ctrl+k",       "Mod4+x",
                                "Ctrl+y",       "Mod4+f1",     "Ctrl+Shift+x", "Mod1+e"};
  EXPECT_EQ(got, want);
  std::filesystem::remove_all(dir);
}

// A command counts only with all three parts after the prefix and with "down" or "up" as the last.
// "nop orvel:42:down" is one part short, and "sideways" is no direction, so neither is a hit.
TEST(SwayBindings, OnlyOrvelsBindingCommandsAreHits) {
  struct Row {
    const char* command;
    std::optional<BindingHit> hit;
  } rows[] = {
      {"nop orvel:42:hold_to_talk:down", BindingHit{"42", "hold_to_talk", true}},
      {"nop orvel:7:hands_free:up", BindingHit{"7", "hands_free", false}},
      {"nop orvel:42:hold_to_talk:sideways", std::nullopt},
      {"nop orvel:42:down", std::nullopt},
      {"exec foot", std::nullopt},
      {"nop something else", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    auto hit = parse_binding_command(row.command);
    // Settles first that both sides have a hit or neither has, so the field comparisons below
    // never read an empty optional.
    ASSERT_EQ(hit.has_value(), row.hit.has_value());
    if (!hit) continue;
    EXPECT_EQ(hit->tag, row.hit->tag);
    EXPECT_EQ(hit->action, row.hit->action);
    EXPECT_EQ(hit->down, row.hit->down);
  }
}

// Turns events into one line of text so that gtest can compare two lists and print both when they
// differ. Type, key code, flags (in hex) and button take part; a difference in any other field
// would not show.
std::string describe(const std::vector<TapEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    out += fmt::format("{}:{}:{:x}:{} ", static_cast<unsigned>(e.type), static_cast<unsigned>(e.keycode),
                       static_cast<std::uint64_t>(e.flags), e.button);
  }
  return out;
}

TEST(SwayBindings, ABoundChordGoesToTheMatcherAsTheKeysItHolds) {
  // Builds an expected event. The button stays 0 for keys, and mouse events carry Key::Unknown as
  // their key.
  auto ev = [](TapEventType t, Key k, KeyFlags f, std::int64_t button = 0) {
    TapEvent e;
    e.type = t;
    e.keycode = k;
    e.flags = f;
    e.button = button;
    return e;
  };
  const auto alt = KeyFlags::Alternate;
  const auto ctrl_cmd = KeyFlags::Control | KeyFlags::Command;
  // sway reports a chord as one event, but the matcher is fed as if by a keyboard. Going down,
  // modifiers come first, each with the flags held so far, and the key last; going up runs
  // backwards. For ctrl+windows+space the release is Space with both flags, then Command with only
  // Control left, then Control with none. mouse5 is button 4 here.
  struct Row {
    const char* name;
    std::vector<std::string> keys;
    bool down;
    std::vector<TapEvent> events;
  } rows[] = {
      {"alt_space_down", {"alt", "space"}, true,
       {ev(TapEventType::FlagsChanged, Key::Option, alt), ev(TapEventType::KeyDown, Key::Space, alt)}},
      // The key goes up first: sway reports the release at the chord's last key.
      {"alt_space_up", {"alt", "space"}, false,
       {ev(TapEventType::KeyUp, Key::Space, alt), ev(TapEventType::FlagsChanged, Key::Option, KeyFlags::NoFlags)}},
      {"ctrl_windows_space_down", {"ctrl", "space", "windows"}, true,
       {ev(TapEventType::FlagsChanged, Key::Control, KeyFlags::Control),
        ev(TapEventType::FlagsChanged, Key::Command, ctrl_cmd), ev(TapEventType::KeyDown, Key::Space, ctrl_cmd)}},
      {"ctrl_windows_space_up", {"ctrl", "space", "windows"}, false,
       {ev(TapEventType::KeyUp, Key::Space, ctrl_cmd), ev(TapEventType::FlagsChanged, Key::Command, KeyFlags::Control),
        ev(TapEventType::FlagsChanged, Key::Control, KeyFlags::NoFlags)}},
      {"f9_down", {"f9"}, true, {ev(TapEventType::KeyDown, Key::F9, KeyFlags::NoFlags)}},
      {"mouse5_up", {"mouse5"}, false, {ev(TapEventType::OtherMouseUp, Key::Unknown, KeyFlags::NoFlags, 4)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describe(chord_tap_events(row.keys, row.down)), describe(row.events));
  }
}

TEST(SwayTree, TheFocusedWindowAndAWindowByPidComeFromTheTree) {
  // The focused window has a null app_id, as X11 windows do under sway, so its name must come from
  // the window's class, "XTerm". Process 13 sits under floating_nodes, and a walk through "nodes"
  // alone would miss it.
  auto tree = base::parse_json(R"({"type":"root","nodes":[{"type":"output","nodes":[{"type":"workspace",
    "nodes":[{"type":"con","pid":11,"app_id":"foot","name":"~","focused":false},
             {"type":"con","pid":12,"app_id":null,"name":"X app","focused":true,
              "window_properties":{"class":"XTerm"}}],
    "floating_nodes":[{"type":"floating_con","pid":13,"app_id":"org.gnome.Terminal","name":"t","focused":false}]}]}]})");
  ASSERT_TRUE(tree);
  auto focused = focused_window(*tree);
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->pid, 12);
  EXPECT_EQ(focused->app_id, "XTerm");
  EXPECT_EQ(focused->title, "X app");
  auto floating = window_of_pid(*tree, 13);
  ASSERT_TRUE(floating);
  EXPECT_EQ(floating->app_id, "org.gnome.Terminal");
  // A process without a window gives an empty result, not the focused window.
  EXPECT_FALSE(window_of_pid(*tree, 99));
}

// The first argument is the environment's layout, the second the text of the system file. An empty
// environment value counts as not set: with an empty file the answer is "us". A list such as
// "us,de" stays whole.
TEST(KeyboardLayout, TheEnvironmentThenTheSystemFileThenUs) {
  EXPECT_EQ(keyboard_layout("de", "XKBLAYOUT=\"fr\"\n"), "de");
  EXPECT_EQ(keyboard_layout(std::nullopt, "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"fr\"\n"), "fr");
  EXPECT_EQ(keyboard_layout(std::nullopt, "XKBLAYOUT=us,de\n"), "us,de");
  EXPECT_EQ(keyboard_layout(std::string(), ""), "us");
}

TEST(HandOver, TheTextGoesOnOtherTypesAreCountedAndARestoredPasswordStays) {
  auto text = [](std::string_view t) {
    return std::pair{std::string(platform::kPlainTextType), platform::to_bytes(t)};
  };
  // Six bytes: the one written as \x89, then PNG12. This is the 6 that the row with a text and an
  // image counts as lost.
  auto png = std::pair{std::string("public.png"), platform::to_bytes("\x89PNG12")};
  auto concealed = std::pair{std::string(platform::kConcealedType), platform::to_bytes("secret")};
  struct Row {
    const char* name;
    std::vector<platform::PasteboardItem> items;
    bool own_text;
    std::optional<std::string> mime;
    std::string kept;
    // Bytes that are not handed on. A password that was put back keeps nothing, so the 7 bytes of
    // "hunter2" are lost; the 6 bytes of its marker are not counted.
    std::size_t lost;
    bool concealed;
  } rows[] = {
      {"Orvel's own marked text",
       {{{text("dictated"), {std::string(platform::kConcealedType), {}}}}},
       true,
       "text/plain;charset=utf-8",
       "dictated",
       0,
       false},
      {"a put-back text and image", {{{png, text("words")}}}, false, "text/plain;charset=utf-8", "words", 6, false},
      {"an image alone", {{{png}}}, false, "image/png", "\x89PNG12", 0, false},
      {"a put-back password", {{{text("hunter2"), concealed}}}, false, std::nullopt, "", 7, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // own_text decides what the marker means. In the first row the text is marked as concealed and
    // still goes on, because it is the program's own; in the last row the same marker on somebody
    // else's text stops it.
    auto plan = platform::wayland::plan_hand_over(row.items, row.own_text);
    EXPECT_EQ(plan.concealed, row.concealed);
    EXPECT_EQ(plan.lost_bytes, row.lost);
    ASSERT_EQ(plan.kept.has_value(), row.mime.has_value());
    // A row that keeps nothing has no type or bytes to compare, and reading them would touch an
    // empty optional.
    if (!plan.kept) continue;
    EXPECT_EQ(plan.kept->first, *row.mime);
    EXPECT_EQ(std::string(plan.kept->second.begin(), plan.kept->second.end()), row.kept);
  }
}

TEST(NoKeyPath, APasteThatCannotBePressedLeavesTheTextOnTheClipboard) {
  auto sim = platform::install_sim_desktop();
  ASSERT_TRUE(clipboard::clipboard_set_text("old"));
  // With no key poster a paste has no way to press its keys. The call below must still succeed and
  // must not put "old" back, or the dictated text would be reachable nowhere.
  platform::set_key_poster(nullptr);
  ASSERT_TRUE(clipboard::paste_text("dictated", false, base::system_clock()));
  auto snapshot = clipboard::clipboard_save();
  ASSERT_EQ(snapshot.items.size(), 1u);
  const auto& [type, bytes] = snapshot.items.front().types.front();
  EXPECT_EQ(type, platform::kPlainTextType);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "dictated");
  // The platform's services are shared by the whole process, so a fresh simulated desktop replaces
  // the missing key poster before the next test.
  platform::install_sim_desktop();
}

// Records as the kernel writes them: struct input_event.
std::vector<std::uint8_t> records(std::initializer_list<std::array<int, 3>> rows) {
  std::vector<std::uint8_t> out;
  for (const auto& [type, code, value] : rows) {
    // Zeroed first, so the time fields are 0 and the bytes are the same on each run. The struct is
    // then copied as it lies in memory, which gives the record size and layout of the machine the
    // test runs on.
    input_event e{};
    e.type = static_cast<std::uint16_t>(type);
    e.code = static_cast<std::uint16_t>(code);
    e.value = value;
    auto* p = reinterpret_cast<const std::uint8_t*>(&e);
    out.insert(out.end(), p, p + sizeof e);
  }
  return out;
}

TEST(EvdevDecoder, KeysByPlaceModifiersAsFlagsAndSideButtons) {
  auto ev = [](TapEventType t, Key k, KeyFlags f, std::int64_t button = 0) {
    TapEvent e;
    e.type = t;
    e.keycode = k;
    e.flags = f;
    e.button = button;
    return e;
  };
  const auto alt = KeyFlags::Alternate;
  // A value of 1 is a press, 0 a release and 2 a repeat. A repeated Space comes out as another
  // KeyDown, while a repeated modifier gives nothing, since its flags have not changed. The left
  // mouse button, scan codes and sync records give no event. Right Ctrl keeps a key code of its
  // own but sets the same Control flag as the left one.
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<TapEvent> events;
  } rows[] = {
      {"alt_space_with_sync_records_between",
       records({{EV_MSC, MSC_SCAN, 56}, {EV_KEY, KEY_LEFTALT, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_SPACE, 1},
                {EV_KEY, KEY_SPACE, 2}, {EV_KEY, KEY_SPACE, 0}, {EV_KEY, KEY_LEFTALT, 0}}),
       {ev(TapEventType::FlagsChanged, Key::Option, alt), ev(TapEventType::KeyDown, Key::Space, alt),
        ev(TapEventType::KeyDown, Key::Space, alt), ev(TapEventType::KeyUp, Key::Space, alt),
        ev(TapEventType::FlagsChanged, Key::Option, KeyFlags::NoFlags)}},
      {"right_ctrl_and_super_share_their_flags",
       records({{EV_KEY, KEY_RIGHTCTRL, 1}, {EV_KEY, KEY_LEFTMETA, 1}, {EV_KEY, KEY_LEFTMETA, 2}}),
       {ev(TapEventType::FlagsChanged, Key::RightControl, KeyFlags::Control),
        ev(TapEventType::FlagsChanged, Key::Command, KeyFlags::Control | KeyFlags::Command)}},
      {"letters_by_place_f9_and_enter", records({{EV_KEY, KEY_A, 1}, {EV_KEY, KEY_F9, 0}, {EV_KEY, KEY_ENTER, 1}}),
       {ev(TapEventType::KeyDown, Key::A, KeyFlags::NoFlags), ev(TapEventType::KeyUp, Key::F9, KeyFlags::NoFlags),
        ev(TapEventType::KeyDown, Key::Return, KeyFlags::NoFlags)}},
      {"side_buttons", records({{EV_KEY, BTN_SIDE, 1}, {EV_KEY, BTN_EXTRA, 0}, {EV_KEY, BTN_LEFT, 1}}),
       {ev(TapEventType::OtherMouseDown, Key::Unknown, KeyFlags::NoFlags, 3),
        ev(TapEventType::OtherMouseUp, Key::Unknown, KeyFlags::NoFlags, 4)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new decoder for each row: the second row ends with Ctrl and Super still down, and held
    // modifiers must not colour the events of the next row.
    EvdevDecoder decoder;
    EXPECT_EQ(describe(decoder.decode(row.bytes)), describe(row.events));
  }
  // A record cut by the read stays out rather than being misread.
  EvdevDecoder decoder;
  // One byte less than a whole record, so there is nothing complete to decode and the result has
  // to be empty.
  auto cut = records({{EV_KEY, KEY_B, 1}});
  cut.pop_back();
  EXPECT_TRUE(decoder.decode(cut).empty());
}

// --- Against a headless sway ------------------------------------------------

std::string file_text(const std::filesystem::path& path) {
  // A file that does not exist reads as an empty string, not as an error. The polling waits rely
  // on this, because they start before the other program has written anything.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A running entry window together with the file it writes its text to. text() reads the file anew
// at each call, so a test polls it to follow what arrives in the window.
struct Entry {
  std::filesystem::path out;
  Child child;
  std::string text() const { return file_text(out); }
};

// Starts the window and returns at once, with no wait for it to appear or take the focus; callers
// wait for the focus or for the output file. The title's hash is part of the file name, so two
// windows open together in one process need different titles.
Entry start_entry(const std::string& title, const std::map<std::string, std::string>& env = {{"GDK_BACKEND", "wayland"}}) {
  Entry e;
  e.out = std::filesystem::temp_directory_path() /
          ("orvel-wl-entry-" + std::to_string(getpid()) + "-" + std::to_string(std::hash<std::string>{}(title)));
  // A file left from before would look like output of the new window, and some callers take the
  // file's mere existence as the sign that the window is running.
  std::filesystem::remove(e.out);
  auto child_env = env;
  // insert leaves existing keys alone, so a caller's own value for either variable wins over these
  // defaults.
  child_env.insert({{"NO_AT_BRIDGE", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  e.child = Child({tool_path("linux_entry"), "--title", title, "--out", e.out.string()}, child_env);
  return e;
}

// Asks sway itself instead of the code under test. The result is empty both when no window has the
// focus and when the answer is not JSON, so callers simply ask again until their time is up.
std::optional<SwayWindow> sway_focused() {
  auto r = run({"swaymsg", "-r", "-t", "get_tree"});
  auto tree = base::parse_json(r.out);
  if (!tree) return std::nullopt;
  return focused_window(*tree);
}

// Runs tests against a real sway: its clipboard and window list take the place of the simulated
// ones in the process-wide platform slots. Key strokes are not sent to sway until a test sets a
// VirtualKeyboard itself.
class SwayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SWAY();
    for (const char* p : {"wl-copy", "wl-paste", "swaymsg"}) {
      // A skip returns from SetUp before any service is started, so a machine without these
      // programs touches neither sway's clipboard nor the platform slots.
      if (!have_program(p)) GTEST_SKIP() << p << " is not installed (scripts/packages/wayland.list)";
    }
    // Before anything reads AT-SPI: libatspi keeps the first bus it finds.
    a11y_ = start_accessibility_bus();
    // The simulated desktop goes in first because it fills the platform slots; installed later, it
    // would replace the clipboard and the workspace set below.
    platform::install_sim_desktop();
    auto clipboard = DataControlClipboard::start();
    ASSERT_TRUE(clipboard) << clipboard.error();
    clipboard_ = *clipboard;
    platform::set_pasteboard(clipboard_);
    desktop_ = std::make_shared<SwayDesktop>(sway_session().swaysock);
    platform::set_workspace(desktop_);
  }
  // Puts simulated services back in the slots, so no later test reaches sway's clipboard or
  // windows through them.
  void TearDown() override { platform::install_sim_desktop(); }

  Entry focused_entry(const std::string& title) {
    auto e = start_entry(title);
    // The wait compares process ids, not titles, so another window that happens to have the focus
    // does not count as this one.
    bool front = eventually([&] {
      auto f = sway_focused();
      return f && f->pid == e.child.pid();
    }, std::chrono::seconds(15));
    // An EXPECT, since gtest's ASSERT macros work only in functions that return void. The entry is
    // returned even without the focus, and the caller's own checks then fail as well.
    EXPECT_TRUE(front) << "the entry window did not get the focus";
    return e;
  }

  // Kept apart from the platform slot so that a test can wrap this clipboard in a KeptClipboard,
  // or let go of it to end the connection.
  std::shared_ptr<DataControlClipboard> clipboard_;
  std::shared_ptr<SwayDesktop> desktop_;
  // A missing accessibility bus does not stop the fixture; the test that reads a field asserts on
  // this flag itself.
  bool a11y_ = false;
};

TEST_F(SwayTest, OtherClientsReadOrvelsTextAndConcealedTypeAndTheirCopiesCount) {
  ASSERT_TRUE(clipboard::clipboard_set_text("dictated text"));
  EXPECT_EQ(run({"wl-paste", "--no-newline"}).out, "dictated text");
  EXPECT_EQ(run({"wl-paste", "--no-newline", "-t", "x-kde-passwordManagerHint"}).out, "secret");
  auto types = run({"wl-paste", "-l"}).out;
  EXPECT_NE(types.find("text/plain;charset=utf-8"), std::string::npos) << types;

  // The count is taken before the other program copies. Its change reaches this process through
  // the compositor a little later, so the test polls for a different value instead of reading
  // once.
  std::uint32_t before = clipboard::clipboard_change_count();
  ASSERT_EQ(run({"wl-copy", "from elsewhere"}).status, 0);
  ASSERT_TRUE(eventually([&] { return clipboard::clipboard_change_count() != before; }))
      << "the other client's copy did not count";
  auto snapshot = clipboard::clipboard_save();
  ASSERT_EQ(snapshot.items.size(), 1u);
  auto& first = snapshot.items.front().types.front();
  EXPECT_EQ(first.first, platform::kPlainTextType);
  EXPECT_EQ(std::string(first.second.begin(), first.second.end()), "from elsewhere");

  // Orvel's own write counts once and leaves the count still when nothing else happens.
  ASSERT_TRUE(clipboard::clipboard_set_text("again"));
  std::uint32_t own = clipboard::clipboard_change_count();
  // sway also announces the process's own write. The wait leaves time for that notice to arrive,
  // so a second count for the same write would show here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clipboard::clipboard_change_count(), own);
}

TEST_F(SwayTest, ARestoredSnapshotServesEveryTypeAgain) {
  platform::PasteboardItem item;
  // The snapshot uses the program's names for types, while other clients ask by MIME type:
  // public.png has to answer as image/png and the plain text as text/plain.
  item.types = {{std::string(platform::kPlainTextType), platform::to_bytes("words")},
                {"public.png", platform::to_bytes("\x89PNG fake")}};
  clipboard::ClipboardSnapshot snapshot;
  snapshot.items.push_back(item);
  ASSERT_TRUE(clipboard::clipboard_restore(snapshot));
  EXPECT_EQ(run({"wl-paste", "--no-newline", "-t", "image/png"}).out, "\x89PNG fake");
  EXPECT_EQ(run({"wl-paste", "--no-newline", "-t", "text/plain"}).out, "words");
  clipboard::ClipboardSnapshot empty;
  // Restoring an empty snapshot must clear the clipboard, not leave the last content. wl-paste
  // shows this by its exit status, which is not 0 when there is nothing to paste.
  ASSERT_TRUE(clipboard::clipboard_restore(empty));
  EXPECT_NE(run({"wl-paste", "--no-newline"}).status, 0) << "the clipboard should be empty";
}

TEST_F(SwayTest, PasteLandsInAGtkEntryAndTheOldClipboardComesBack) {
  if (!std::filesystem::exists(tool_path("linux_entry"))) GTEST_SKIP() << "linux_entry was not built";
  auto keyboard = VirtualKeyboard::start();
  ASSERT_TRUE(keyboard) << keyboard.error();
  platform::set_key_poster(*keyboard);
  auto entry = focused_entry("Orvel wayland entry");
  ASSERT_EQ(run({"wl-copy", "kept"}).status, 0);
  // Waits until the copy can be read back. A paste that began sooner could save the earlier
  // content and later restore that instead of "kept".
  ASSERT_TRUE(eventually([&] { return run({"wl-paste", "--no-newline"}).out == "kept"; }));

  ASSERT_TRUE(clipboard::paste_text("hello wayland", false, base::system_clock()));
  EXPECT_TRUE(eventually([&] { return entry.text() == "hello wayland"; })) << entry.text();
  // No polling is needed here: paste_text puts the old content back before it returns, so "kept"
  // must already be there.
  EXPECT_EQ(run({"wl-paste", "--no-newline"}).out, "kept");

  // Select all, then paste: the new text replaces the old.
  platform::KeyEvent a;
  a.key_code = Key::A;
  // Select-all in a GTK entry is Ctrl+A, so the poster has to send Command as Ctrl.
  a.flags = KeyFlags::Command;
  (*keyboard)->post(a);
  a.type = platform::KeyEventType::KeyUp;
  (*keyboard)->post(a);
  // The whole text is still selected from the stroke above, so the entry must end as "replaced"
  // alone. Without the selection the new text would be added to the old.
  ASSERT_TRUE(clipboard::paste_text("replaced", false, base::system_clock()));
  EXPECT_TRUE(eventually([&] { return entry.text() == "replaced"; })) << entry.text();

  // From an empty clipboard (the compositor says nothing when it stays empty): empty again after.
  ASSERT_EQ(run({"wl-copy", "--clear"}).status, 0);
  ASSERT_TRUE(eventually([&] { return run({"wl-paste", "--no-newline"}).status != 0; }));
  // After a paste the cursor stands behind the new text with nothing selected, so " more" is
  // appended and the entry reads "replaced more".
  ASSERT_TRUE(clipboard::paste_text(" more", false, base::system_clock()));
  EXPECT_TRUE(eventually([&] { return entry.text() == "replaced more"; })) << entry.text();
  EXPECT_NE(run({"wl-paste", "--no-newline"}).status, 0) << "the clipboard should be empty";
}

TEST_F(SwayTest, AtExitWlCopyKeepsTheClipboardAndTheLogSaysWhatWasKept) {
  auto dir = std::filesystem::temp_directory_path() / ("orvel-sway-exit-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The log goes to vesk.log in this folder, so the test reads only lines written while the
  // variable is set.
  support::ScopedEnv data("VESK_DATA_DIR", dir.c_str());
  auto log = [&] { return file_text(dir / "vesk.log"); };
  platform::PasteboardItem item;
  // 18 bytes of text and 9 of image make the 27 that the log names when wl-copy cannot be started.
  // When it can, 18 are handed over and 9 are lost.
  item.types = {{std::string(platform::kPlainTextType), platform::to_bytes("the person's words")},
                {"public.png", platform::to_bytes("\x89PNG fake")}};
  clipboard::ClipboardSnapshot snapshot;
  snapshot.items.push_back(item);

  // Another program holds the clipboard: nothing is handed on and nothing said.
  auto kept = std::make_shared<KeptClipboard>(clipboard_, ClipboardKeeper::WlCopy);
  platform::set_pasteboard(kept);
  ASSERT_TRUE(clipboard::clipboard_restore(snapshot));
  ASSERT_EQ(run({"wl-copy", "copied elsewhere"}).status, 0);
  // The takeover has to be visible before hand_over runs, since the check after it rests on
  // another program owning the clipboard by then.
  ASSERT_TRUE(eventually([&] { return run({"wl-paste", "--no-newline"}).out == "copied elsewhere"; }));
  kept->hand_over();
  EXPECT_EQ(log().find("clipboard:"), std::string::npos) << log();

  // Without wl-copy the log says the bytes go unless a keeper runs.
  auto missing = std::make_shared<KeptClipboard>(clipboard_, ClipboardKeeper::WlCopy, "orvel-no-such-wl-copy");
  platform::set_pasteboard(missing);
  ASSERT_TRUE(clipboard::clipboard_restore(snapshot));
  missing->hand_over();
  EXPECT_NE(log().find("the 27 bytes Orvel holds on the clipboard end with it unless a clipboard keeper runs"),
            std::string::npos)
      << log();

  // With it, the text outlives Orvel's clipboard connection.
  platform::set_pasteboard(kept);
  // Restored once more so that this process owns the clipboard when hand_over runs. As the first
  // part shows, a clipboard owned by somebody else is left alone.
  ASSERT_TRUE(clipboard::clipboard_restore(snapshot));
  kept->hand_over();
  EXPECT_NE(log().find("handed the 18 bytes of text/plain;charset=utf-8 on the clipboard to wl-copy, which keeps "
                       "them; 9 bytes of other types are lost"),
            std::string::npos)
      << log();
  // The connection ends only when its last holder is gone: the platform slot, both wrappers and
  // the fixture's own pointer. If one were left, the read below could still be served by this
  // process and would prove nothing about wl-copy.
  platform::install_sim_desktop();
  kept.reset();
  missing.reset();
  clipboard_.reset();
  EXPECT_EQ(run({"wl-paste", "--no-newline"}).out, "the person's words");
  (void)run({"wl-copy", "--clear"});
  std::filesystem::remove_all(dir);
}

TEST_F(SwayTest, FootTakesCtrlShiftV) {
  if (!have_program("foot")) GTEST_SKIP() << "foot is not installed (scripts/packages/wayland.list)";
  auto keyboard = VirtualKeyboard::start();
  ASSERT_TRUE(keyboard) << keyboard.error();
  platform::set_key_poster(*keyboard);
  // The shell inside foot writes the pasted bytes to this file. head stops after 11 bytes, the
  // exact length of "in terminal", so a shorter paste leaves it waiting and a longer one is cut.
  auto out = std::filesystem::temp_directory_path() / ("orvel-foot-" + std::to_string(getpid()));
  std::filesystem::remove(out);
  // Raw mode: the pasted bytes reach head without waiting for a line end.
  Child foot({"foot", "sh", "-c", "stty raw -echo; head -c 11 > " + out.string()},
             {{"ASAN_OPTIONS", "detect_leaks=0"}});
  // The paste looks at the app in front to choose its keys: a terminal takes Ctrl+Shift+V where a
  // GTK entry takes Ctrl+V. foot therefore needs the focus before paste_text runs.
  ASSERT_TRUE(eventually([&] {
    auto f = sway_focused();
    return f && f->app_id == "foot";
  }, std::chrono::seconds(15))) << "foot did not get the focus";
  // The window can have the focus before the shell in it has run stty. Bytes that came earlier
  // would meet the terminal's ordinary line mode.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(clipboard::paste_text("in terminal", false, base::system_clock()));
  EXPECT_TRUE(eventually([&] { return file_text(out) == "in terminal"; })) << file_text(out);
  std::filesystem::remove(out);
}

TEST_F(SwayTest, SwaymsgFocusChangesTheFrontmostAppAndActivationBringsItBack) {
  if (!std::filesystem::exists(tool_path("linux_entry"))) GTEST_SKIP() << "linux_entry was not built";
  // Each call waits until its window has the focus, so the second one is in front when swaymsg
  // asks for the first by its title.
  auto first = focused_entry("Orvel first");
  auto second = focused_entry("Orvel second");
  ASSERT_EQ(run({"swaymsg", "[title=\"Orvel first\"] focus"}).status, 0);
  EXPECT_TRUE(eventually([&] {
    auto app = desktop_->frontmost_application();
    return app && app->pid == first.child.pid();
  }));
  // The app's name must be the program's, while the title is asked for by process id and is the
  // window's own. Both windows share the program name, so only the process id tells them apart.
  auto app = desktop_->frontmost_application();
  ASSERT_TRUE(app && app->localized_name);
  EXPECT_EQ(*app->localized_name, "linux_entry");
  EXPECT_EQ(desktop_->window_title_of(first.child.pid()), "Orvel first");

  EXPECT_TRUE(desktop_->activate(second.child.pid()));
  EXPECT_TRUE(eventually([&] {
    auto now = desktop_->frontmost_application();
    return now && now->pid == second.child.pid();
  }));
  // No window belongs to this process id, so activate has to say so instead of reporting success.
  EXPECT_FALSE(desktop_->activate(999999));
}

TEST_F(SwayTest, TheForeignToplevelListFollowsTheActivatedWindow) {
  if (!std::filesystem::exists(tool_path("linux_entry"))) GTEST_SKIP() << "linux_entry was not built";
  // This list comes from the compositor's toplevel protocol, not from sway's own IPC, and is the
  // path for other wlroots desktops. It is started before the windows so that it hears them open.
  auto list = ForeignToplevelWorkspace::start();
  ASSERT_TRUE(list) << list.error();
  auto first = focused_entry("Orvel list first");
  auto second = focused_entry("Orvel list second");
  // An empty title stands for no active window, so the waits below can compare strings without
  // checking for an empty result.
  auto active_title = [&] {
    auto t = (*list)->active();
    return t ? t->title : std::string();
  };
  EXPECT_TRUE(eventually([&] { return active_title() == "Orvel list second"; })) << active_title();
  ASSERT_EQ(run({"swaymsg", "[title=\"Orvel list first\"] focus"}).status, 0);
  EXPECT_TRUE(eventually([&] { return active_title() == "Orvel list first"; })) << active_title();
  auto app = (*list)->frontmost_application();
  ASSERT_TRUE(app && app->localized_name);
  EXPECT_EQ(*app->localized_name, "linux_entry");
  // Both windows are closed, the second while it is in the background. The active entry must
  // disappear with its window, or a dead app would still be named as the one in front.
  first.child.stop();
  second.child.stop();
  EXPECT_TRUE(eventually([&] { return !(*list)->active(); })) << "a closed window stayed active";
}

TEST_F(SwayTest, TheFocusedEntryGivesContextAndTheTitleComesFromSway) {
  if (!std::filesystem::exists(tool_path("linux_entry"))) GTEST_SKIP() << "linux_entry was not built";
  ASSERT_TRUE(a11y_) << "the accessibility bus did not start";
  // The field comes from AT-SPI but the window title from sway, through this callback by process
  // id. The callback uses the fixture's desktop_, so it must not be called once the fixture is
  // gone.
  platform::set_accessibility(std::make_shared<platform::linux_desktop::AtspiAccessibility>(
      platform::linux_desktop::WindowTitleSource([this](std::int64_t pid) { return desktop_->window_title_of(pid); })));
  auto field_of = [](const Entry& e) { return focus::read_focused_field(e.child.pid()); };
  // Like start_entry, but with extra arguments and NO_AT_BRIDGE at 0. The default of 1 in
  // start_entry keeps GTK off the accessibility bus, and then there would be no field to read.
  auto open = [&](const std::string& title, std::vector<std::string> extra) {
    Entry e;
    e.out = std::filesystem::temp_directory_path() / ("orvel-wl-ax-" + std::to_string(getpid()) + title);
    std::vector<std::string> argv = {tool_path("linux_entry"), "--title", title, "--out", e.out.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    e.child = Child(argv, {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "0"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_TRUE(eventually([&] {
      auto f = sway_focused();
      return f && f->pid == e.child.pid();
    }, std::chrono::seconds(15)));
    return e;
  };
  auto entry = open("Orvel context", {"--text", "hello wayland"});
  ASSERT_TRUE(eventually([&] { return field_of(entry).has_value(); }, std::chrono::seconds(15)))
      << "the entry gave no context";
  auto field = field_of(entry);
  // The three parts are joined because the cursor's place and any selection are the entry's
  // affair; only the whole text is fixed.
  EXPECT_EQ(field->before + field->selected + field->after, "hello wayland");
  auto front = desktop::frontmost_app();
  EXPECT_EQ(front.name, "linux_entry");
  EXPECT_EQ(front.title, "Orvel context");

  auto secret = open("Orvel password", {"--password", "--text", "hunter2"});
  // Readable as an element, yet no context: the entry is a password field.
  ASSERT_TRUE(eventually([&] {
    // Waits until the password window has a focused element on the accessibility bus. Without
    // that, an empty context could just mean that the window had not registered yet.
    auto ax = platform::accessibility();
    return ax->copy_attribute(ax->application_element(secret.child.pid()), platform::kAxFocusedUIElement).has_value();
  }, std::chrono::seconds(15)));
  EXPECT_FALSE(field_of(secret));
}

// unbindsym fails for a binding that is not there; one that was is put back
// with the command it ran.
bool binding_present(const std::string& flags_and_combo, const std::string& action = "") {
  // The probe removes the binding, so the chord is unbound for a moment. What goes back is a press
  // binding with this process's id and the action given, so a caller that expects the chord to be
  // bound must name its action; the empty default suits chords expected to be gone.
  auto r = run({"swaymsg", "unbindsym " + flags_and_combo});
  if (r.status != 0) return false;
  (void)run({"swaymsg", fmt::format("bindsym {} nop orvel:{}:{}:down", flags_and_combo, getpid(), action)});
  return true;
}

TEST_F(SwayTest, BoundChordsGiveStartAndStopAndLeaveWithTheTap) {
  if (!std::filesystem::exists(tool_path("linux_entry"))) GTEST_SKIP() << "linux_entry was not built";
  auto state = std::filesystem::path(sway_session().runtime_dir) / "orvel-sway-bindings-test";
  // A run that died left one binding behind.
  ASSERT_EQ(run({"swaymsg", "bindsym --no-repeat F10 nop orvel:1:polish:down"}).status, 0);
  // The state file lists the unbind commands a run still owes sway, one on each line. The new
  // service has to carry out this one at its start, which is why F10 must be gone once F9 is
  // bound.
  std::ofstream(state) << "unbindsym --no-repeat F10\n";

  auto service = std::make_shared<SwayTapService>(sway_session().swaysock, state.string());
  platform::set_event_tap_service(service);
  auto entry = focused_entry("Orvel hot keys");
  config::Config cfg;
  cfg.hold_to_talk = "f9";
  cfg.hands_free = "alt+space";
  // A plain letter as a shortcut shows whether the key is truly taken: if the binding failed, the
  // x sent later would appear in the entry.
  cfg.paste_last = "x";
  auto [tx, rx] = base::channel<runtime::HotkeyAction>();
  {
    ::setenv("VESK_FORCE_KEYS", "1", 1);
    // The hooks live in this inner block, so they end before the service is released below.
    auto threads = hotkeys::start_hooks(std::move(tx), cfg);
    ASSERT_TRUE(eventually([&] { return binding_present("--no-repeat F9", "hold_to_talk"); }))
        << "F9 was not bound";
    EXPECT_FALSE(binding_present("--no-repeat F10")) << "the dead run's binding stayed";

    // Waits up to three seconds for the next action. An empty value after that fails the
    // comparison instead of hanging the test.
    auto next = [&] { return rx.recv_for(std::chrono::seconds(3)).value; };
    // wtype presses F9, waits 300 ms and releases it, so sway runs the press and the release
    // binding separately. The press must give Start and the release Stop.
    ASSERT_EQ(run({"wtype", "-P", "F9", "-s", "300", "-p", "F9"}).status, 0);
    EXPECT_EQ(next(), runtime::HotkeyAction::Start);
    EXPECT_EQ(next(), runtime::HotkeyAction::Stop);
    // Hands-free: press and release start, the next press stops.
    ASSERT_EQ(run({"wtype", "-M", "alt", "-P", "space", "-s", "300", "-p", "space", "-m", "alt"}).status, 0);
    EXPECT_EQ(next(), runtime::HotkeyAction::Start);
    ASSERT_EQ(run({"wtype", "-M", "alt", "-P", "space", "-s", "100", "-p", "space", "-m", "alt"}).status, 0);
    EXPECT_EQ(next(), runtime::HotkeyAction::Stop);
    ASSERT_EQ(run({"wtype", "x"}).status, 0);
    EXPECT_EQ(next(), runtime::HotkeyAction::PasteLast);
    // Leaves time for a stray key to travel through sway, the entry and its file; an immediate
    // read would be empty even if a key had slipped through.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(entry.text(), "") << "the entry saw a bound key";

    // A changed chord replaces the binding.
    cfg.hold_to_talk = "f8";
    // Checked without polling: when set_shortcuts returns, F8 must be bound and F9 released.
    hotkeys::set_shortcuts(cfg);
    EXPECT_TRUE(binding_present("--no-repeat F8", "hold_to_talk"));
    EXPECT_FALSE(binding_present("--no-repeat F9"));
  }
  ::unsetenv("VESK_FORCE_KEYS");
  // The platform slot and the local pointer both hold the service. Only when both are let go can
  // its end remove the bindings, which the next checks look for in sway itself.
  platform::set_event_tap_service(nullptr);
  service.reset();
  EXPECT_FALSE(binding_present("--no-repeat F8")) << "the bindings outlived the tap";
  EXPECT_FALSE(binding_present("--no-repeat Mod1+space"));
  // With nothing left to unbind the state file has to go too, or the next start would try to
  // remove bindings that are not there.
  EXPECT_FALSE(std::filesystem::exists(state));
  hotkeys::clear_hook_state();
}

TEST_F(SwayTest, APersonsBindingStaysTheirsAndAReloadBindsOrvelsChordsAgain) {
  auto state = std::filesystem::path(sway_session().runtime_dir) / "orvel-sway-bindings-reload";
  auto ran = std::filesystem::path(sway_session().runtime_dir) / "person-binding-ran";
  // Presses the chord that the config binds and waits for the file its command creates. The file
  // is removed first, so each call proves a new run and not an earlier one.
  auto person_runs = [&] {
    std::filesystem::remove(ran);
    (void)run({"wtype", "-M", "shift", "-M", "alt", "-k", "z", "-m", "alt", "-m", "shift"});
    return eventually([&] { return std::filesystem::exists(ran); }, std::chrono::seconds(3));
  };
  // A check before the hooks start: without it, a chord that never worked would look later as if
  // the program had taken it.
  ASSERT_TRUE(person_runs()) << "the config's own binding did not run before Orvel";

  auto dir = std::filesystem::temp_directory_path() / ("orvel-sway-reload-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  support::ScopedEnv data("VESK_DATA_DIR", dir.c_str());
  support::ScopedEnv force("VESK_FORCE_KEYS", "1");
  auto service = std::make_shared<SwayTapService>(sway_session().swaysock, state.string());
  platform::set_event_tap_service(service);
  config::Config cfg;
  cfg.hold_to_talk = "f9";
  // This is the person's own chord, asked for on purpose. It must stay unbound by the program and
  // be reported as taken, while F9 and F7 are bound as usual.
  cfg.paste_last = "shift+alt+z";
  cfg.polish = "f7";
  bar::bar_set_status(std::nullopt);
  auto [tx, rx] = base::channel<runtime::HotkeyAction>();
  {
    auto threads = hotkeys::start_hooks(std::move(tx), cfg);
    ASSERT_TRUE(eventually([&] { return binding_present("--no-repeat F9", "hold_to_talk"); }));
    EXPECT_TRUE(person_runs()) << "Orvel took the person's chord";
    EXPECT_TRUE(eventually([] {
      // Matches only the part that names the chord, in the spelling shown to the person, so the
      // rest of the status may change without breaking the test.
      auto status = bar::bar_state_lock()->status;
      return status && status->find("Shift+Alt+Z is taken") != std::string::npos;
    })) << bar::bar_state_lock()->status.value_or("no status");

    auto next = [&] { return rx.recv_for(std::chrono::seconds(3)).value; };
    auto reloaded_at = std::chrono::steady_clock::now();
    // A reload makes sway read its config afresh and drop bindings that were added at run time.
    // The program has to notice and bind its chords again by itself.
    ASSERT_EQ(run({"swaymsg", "reload"}).status, 0);
    ASSERT_TRUE(eventually([&] { return binding_present("--no-repeat F9", "hold_to_talk"); }));
    // The time includes the reload command and the polling above, so the rebinding itself has to
    // take well under a second.
    EXPECT_LT(std::chrono::steady_clock::now() - reloaded_at, std::chrono::seconds(1));
    ASSERT_EQ(run({"wtype", "-P", "F9", "-s", "200", "-p", "F9"}).status, 0);
    EXPECT_EQ(next(), runtime::HotkeyAction::Start) << "the hold chord did not work after the reload";
    EXPECT_EQ(next(), runtime::HotkeyAction::Stop);
    EXPECT_TRUE(person_runs()) << "the person's chord did not run after the reload";
    EXPECT_TRUE(eventually([&] {
      return file_text(dir / "vesk.log").find("sway read its config again") != std::string::npos;
    })) << file_text(dir / "vesk.log");

    // The config binds one of Orvel's chords at the next reload: it goes to the person, and shows as taken.
    auto config = std::filesystem::path(sway_session().runtime_dir) / "config";
    // The sway session outlives this test, so the config's text is kept and written back below,
    // both to free the chord again and to leave the file as it was.
    const std::string before = file_text(config);
    // Empty status and a status with another word both count as not taken, so the same check
    // serves before, during and after the change.
    auto polish_taken = [] {
      auto status = runtime::shortcut_status("polish");
      return status && status->word == "taken";
    };
    // Shows that F7 belongs to the program before the config claims it; otherwise "taken" later
    // would not prove a change.
    ASSERT_TRUE(binding_present("--no-repeat F7", "polish"));
    EXPECT_FALSE(polish_taken());
    std::ofstream(config, std::ios::app) << "bindsym F7 nop the person's own\n";
    ASSERT_EQ(run({"swaymsg", "reload"}).status, 0);
    EXPECT_TRUE(eventually(polish_taken)) << "the newly bound chord did not show as taken";
    std::ofstream(config, std::ios::trunc) << before;
    ASSERT_EQ(run({"swaymsg", "reload"}).status, 0);
    EXPECT_TRUE(eventually([&] { return !polish_taken(); })) << "the chord stayed taken once the config let it go";
    // Losing the "taken" mark is not enough: the chord must also be bound in sway again.
    EXPECT_TRUE(eventually([&] { return binding_present("--no-repeat F7", "polish"); }));
  }
  platform::set_event_tap_service(nullptr);
  service.reset();
  hotkeys::clear_hook_state();
  EXPECT_FALSE(binding_present("--no-repeat F9"));
  // Ending the program must not take the person's binding along, so the config's chord is pressed
  // one last time after the service is gone.
  EXPECT_TRUE(person_runs()) << "the person's chord did not run after Orvel quit";
  bar::bar_set_status(std::nullopt);
  std::filesystem::remove_all(dir);
}

// --- Against a headless mutter -----------------------------------------------

// The environment points at the session's mutter (and its XWayland, when it has one).
class MutterTest : public ::testing::Test {
 protected:
  // Virtual so that a derived fixture can name another compositor; SetUp below then points the
  // environment at that one with no change of its own.
  virtual MutterSession& session() { return mutter_session(); }
  void SetUp() override {
    auto& m = session();
    // Two kinds of trouble are kept apart: skip says why the session cannot run on this machine
    // and skips the test, while error means the session should have started and fails it.
    if (!m.skip.empty()) GTEST_SKIP() << m.skip;
    ASSERT_TRUE(m.error.empty()) << m.error;
    if (!std::filesystem::exists(tool_path("linux_entry"))) GTEST_SKIP() << "linux_entry was not built";
    env_.emplace_back("XDG_RUNTIME_DIR", m.runtime_dir);
    env_.emplace_back("WAYLAND_DISPLAY", m.wayland_display);
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", m.bus_address);
    // A session without XWayland has an empty display, which is passed on as null instead of as an
    // empty string. The same goes for the authority file.
    env_.emplace_back("DISPLAY", m.display.empty() ? nullptr : m.display.c_str());
    env_.emplace_back("XAUTHORITY", m.xauthority.empty() ? nullptr : m.xauthority.c_str());
    env_.emplace_back("SWAYSOCK", nullptr);
    // A named app in front: a paste toward none leaves its text on the clipboard.
    auto sim = platform::install_sim_desktop();
    sim->set_frontmost(sim->add_app("gedit", "untitled"));
  }
  void TearDown() override { platform::install_sim_desktop(); }

  // Belongs to the fixture, so the changed environment lasts through the test body and TearDown
  // and ends with the fixture object.
  std::list<support::ScopedEnv> env_;
};

// One full stroke: the event is posted as a press, which is its default type, and again as a
// release with the same key and flags. Without the second post the key would stay down for
// whatever follows.
void stroke(platform::KeyPoster& keys, Key key, KeyFlags flags = KeyFlags::NoFlags) {
  platform::KeyEvent e;
  e.key_code = key;
  e.flags = flags;
  keys.post(e);
  e.type = platform::KeyEventType::KeyUp;
  keys.post(e);
}

TEST_F(MutterTest, StrokesGoAsKeysymsThroughASessionHeldForEachStroke) {
  auto entry = start_entry("Orvel on mutter");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entry.out); }, std::chrono::seconds(15)));
  // The window maps and takes the focus after its first write.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  GnomeRemoteInput keys;
  for (Key k : {Key::H, Key::E, Key::L, Key::L, Key::O}) stroke(keys, k);
  ASSERT_TRUE(eventually([&] { return entry.text() == "hello"; })) << entry.text();
  // Copy all, go to the end, paste: GTK's own clipboard takes both strokes.
  stroke(keys, Key::A, KeyFlags::Command);
  stroke(keys, Key::C, KeyFlags::Command);
  // Ends the selection that Ctrl+A made. If it stayed, the paste would replace "hello" with itself
  // and the entry would never read "hellohello".
  stroke(keys, Key::End);
  stroke(keys, Key::V, KeyFlags::Command);
  EXPECT_TRUE(eventually([&] { return entry.text() == "hellohello"; })) << entry.text();
}

TEST_F(MutterTest, ADictationsSessionOpensAtItsStartStaysThroughItAndEndsAfter) {
  // Counts the sessions mutter shows under its session path by the "node " entries in the listing.
  // An answer with the path's own line and one child gives two entries and so one session; no
  // answer at all gives -1.
  auto sessions = [] {
    auto out = run({"gdbus", "introspect", "--session", "--dest", "org.gnome.Mutter.RemoteDesktop", "--object-path",
                    "/org/gnome/Mutter/RemoteDesktop/Session"})
                   .out;
    int n = 0;
    for (std::size_t at = out.find("node "); at != std::string::npos; at = out.find("node ", at + 1)) ++n;
    return n - 1;  // the path's own node line
  };
  if (!have_program("gdbus")) GTEST_SKIP() << "gdbus is not installed";
  GnomeRemoteInput keys;
  // Later checks compare with this number and not with zero, since a session from elsewhere may
  // still be open.
  int before = sessions();
  // Announces a paste to come, with no key sent. The session must open now, so that it is ready
  // when the text arrives.
  keys.expect_paste(true);
  EXPECT_TRUE(eventually([&] { return sessions() == before + 1; })) << sessions();
  // Longer than a stroke's session lasts after it: the dictation holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(sessions(), before + 1);
  keys.expect_paste(false);
  EXPECT_TRUE(eventually([&] { return sessions() == before; })) << sessions();
}

// Posts the strokes; true once the entry shows the wanted text.
bool strokes_give(platform::KeyPoster& keys, const Entry& entry, std::initializer_list<std::pair<Key, KeyFlags>> strokes,
                  const std::string& want) {
  // All strokes are sent without a pause and only the final text is checked, so the wait covers
  // the whole sequence. Callers use it for select-all and paste, where the wanted text is the
  // entry's whole content.
  for (auto [key, flags] : strokes) stroke(keys, key, flags);
  return eventually([&] { return entry.text() == want; }, std::chrono::seconds(10));
}

// Types into the entry until a key lands: the window has the focus then.
bool take_focus(platform::KeyPoster& keys, const Entry& entry) {
  // The output file shows that the window exists, not that it has the focus, so keys are tried
  // next: up to 30 strokes with a second of waiting after each. Late keys may still arrive, so
  // callers read the entry's text and do not assume a single x.
  if (!eventually([&] { return std::filesystem::exists(entry.out); }, std::chrono::seconds(15))) return false;
  for (int tries = 0; tries < 30; ++tries) {
    stroke(keys, Key::X);
    if (eventually([&] { return !entry.text().empty(); }, std::chrono::seconds(1))) return true;
  }
  return false;
}

// Reads through the program's own clipboard code. The two bracketed results keep an empty
// clipboard apart from one that holds something but no plain text, so a failed comparison says
// which it was.
std::string clipboard_text() {
  auto snapshot = clipboard::clipboard_save();
  if (snapshot.items.empty()) return "<empty>";
  for (const auto& [type, bytes] : snapshot.items.front().types) {
    if (type == platform::kPlainTextType) return std::string(bytes.begin(), bytes.end());
  }
  return "<no text>";
}

// The system clock, with something done by the other side while the paste waits.
class MeanwhileClock final : public base::Clock {
 public:
  explicit MeanwhileClock(std::function<void()> meanwhile) : meanwhile_(std::move(meanwhile)) {}
  base::MonoTime now() const override { return base::system_clock().now(); }
  std::chrono::system_clock::time_point unix_now() const override { return base::system_clock().unix_now(); }
  // The first sleep of exactly 350 ms runs the callback and then still sleeps. The member is
  // emptied before the call, so a second such sleep does not run it again. The number has to equal
  // the paste's own wait: if that changes, the callback never runs.
  bool sleep_for(base::Duration d, std::stop_token stop = {}) override {
    // The wait after the paste keystroke.
    if (d == std::chrono::milliseconds(350) && meanwhile_) std::exchange(meanwhile_, nullptr)();
    return base::system_clock().sleep_for(d, stop);
  }
  base::Duration real_slice(base::MonoTime deadline) const override { return base::system_clock().real_slice(deadline); }

 private:
  std::function<void()> meanwhile_;
};

// The scripts import gi, which distributions install for the system's interpreter. That one is
// preferred to a python3 found first on the PATH, which may lack the module.
const std::string kPython = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

// Runs body as another client of mutter's remote desktop, with one argument:
// the script first opens a session of its own (bus, name, path, session).
RunResult run_remote_desktop_client(const std::string& runtime_dir, const std::string& file, const std::string& body,
                                    const std::string& arg) {
  auto script = std::filesystem::path(runtime_dir) / file;
  // The stream is a temporary, closed at the end of this statement, so the whole script is on disk
  // before Python starts. The body follows the shared opening and can use bus, name, path and
  // session from it.
  std::ofstream(script) << R"(import os, sys, time
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
name = 'org.gnome.Mutter.RemoteDesktop'
path = bus.call_sync(name, '/org/gnome/Mutter/RemoteDesktop', name, 'CreateSession', None,
                     GLib.VariantType('(o)'), 0, -1, None).unpack()[0]
session = name + '.Session'
)" << body;
  return run({kPython, script.string(), arg});
}

// Another client of the session clipboard: a remote-desktop session of its own
// that reads one MIME type.
std::string session_clipboard_read(const std::string& mime) {
  // Reads until the writer closes its end of the pipe. Only the output is returned, so a refused
  // read, which raises an error in the script, looks the same as empty text.
  return run_remote_desktop_client(mutter_session().runtime_dir, "read.py", R"(
bus.call_sync(name, path, session, 'EnableClipboard', GLib.Variant('(a{sv})', ({},)), None, 0, -1, None)
reply, fds = bus.call_with_unix_fd_list_sync(name, path, session, 'SelectionRead', GLib.Variant('(s)', (sys.argv[1],)),
                                             GLib.VariantType('(h)'), 0, 5000, None, None)
fd = fds.get(reply.unpack()[0])
os.set_blocking(fd, True)
data = b''
while chunk := os.read(fd, 65536):
    data += chunk
sys.stdout.buffer.write(data)
)",
                                   mime)
      .out;
}

TEST(MutterClipboardStart, FailsWithTheReasonWhereNoRemoteDesktopAnswers) {
  if (!start_accessibility_bus()) GTEST_SKIP() << "no private bus (dbus-daemon, at-spi2-core)";
  // Taken after the private bus has started, since the variable then names that bus: one that
  // answers but has no mutter on it.
  std::string bus_without_mutter = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  struct Row {
    const char* name;
    std::string address;
    const char* reason;
  } rows[] = {{"no bus", "unix:path=/nonexistent/orvel-bus", "no session bus"},
              {"a bus without mutter", bus_without_mutter, "no remote-desktop session"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the address for one row only. The two rows tell a bus that cannot be reached from
    // one that lacks the service, and each must give its own reason.
    support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", row.address.c_str());
    auto clipboard = MutterClipboard::start();
    ASSERT_FALSE(clipboard);
    // Only the beginning is compared, because what follows the fixed reason can differ from one
    // machine to the next.
    EXPECT_TRUE(clipboard.error().starts_with(row.reason)) << clipboard.error();
  }
}

// Another remote-desktop client owns the clipboard (as a remote-desktop
// server does when someone copies on the far side); reads of its types follow
// each other at once, and mutter refuses a read while it still ends the one before.
TEST_F(MutterTest, EverySnapshotOfAnotherSessionsClipboardHoldsAllItsTypes) {
  // Two sessions in one process: one plays the foreign owner of the clipboard, the other reads it
  // as the program does. The snapshots must come through mutter and not from the reader's own
  // memory.
  auto other = MutterClipboard::start();
  auto orvel = MutterClipboard::start();
  ASSERT_TRUE(other && orvel);
  platform::PasteboardItem item;
  item.types = {{std::string(platform::kPlainTextType), platform::to_bytes("words")},
                {"public.png", platform::to_bytes("\x89PNG fake")}};
  auto before = (*orvel)->change_count();
  ASSERT_TRUE((*other)->write_items({item}));
  ASSERT_TRUE(eventually([&] { return (*orvel)->change_count() != before; }));
  platform::set_pasteboard(*orvel);
  // Whether a read is refused depends on timing, so a single good snapshot proves little. 500 in a
  // row, each compared with all types and bytes, make a lost type likely to show.
  for (int round = 0; round < 500; ++round) {
    auto snapshot = clipboard::clipboard_save();
    ASSERT_EQ(snapshot.items.size(), 1u) << "round " << round;
    ASSERT_EQ(snapshot.items.front().types, item.types) << "round " << round;
  }
}

TEST_F(MutterTest, GnomeKeepsTheTextOfAClosedSessionAsTheLogSays) {
  auto dir = std::filesystem::temp_directory_path() / ("orvel-mutter-exit-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  support::ScopedEnv data("VESK_DATA_DIR", dir.c_str());
  // A session of its own that stays open across the rows, so it can still read the clipboard after
  // the session that wrote it has closed.
  auto reader = MutterClipboard::start();
  ASSERT_TRUE(reader) << reader.error();
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, platform::Bytes>> types;
    // "kept by GNOME" is 13 bytes and the image 9. The password's line ends with a line break, so
    // it also proves that nothing is said about lost types; the marker's bytes are not counted.
    const char* line;
  } rows[] = {
      {"text and an image",
       {{std::string(platform::kPlainTextType), platform::to_bytes("kept by GNOME")},
        {"public.png", platform::to_bytes("\x89PNG fake")}},
       "handed the 13 bytes of text on the clipboard to GNOME, which keeps them; 9 bytes of other types are lost"},
      {"a password",
       {{std::string(platform::kPlainTextType), platform::to_bytes("hunter2")},
        {std::string(platform::kConcealedType), platform::to_bytes("secret")}},
       // mutter keeps a password manager's text too.
       "handed the 7 bytes of text on the clipboard to GNOME, which keeps them\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto before = (*reader)->change_count();
    {
      auto orvel = MutterClipboard::start();
      ASSERT_TRUE(orvel) << orvel.error();
      // Both the wrapper and the clipboard live in this inner block. Its end closes the session,
      // and that is the moment the rest of the row is about.
      KeptClipboard kept(*orvel, ClipboardKeeper::Gnome);
      ASSERT_TRUE(kept.write_items({platform::PasteboardItem{row.types}}));
      kept.hand_over();
    }
    EXPECT_NE(file_text(dir / "vesk.log").find(row.line), std::string::npos) << file_text(dir / "vesk.log");
    // Two changes are expected, the write and the end of the session. A wait for one alone could
    // read the text while its first owner was still there.
    ASSERT_TRUE(eventually([&] { return (*reader)->change_count() - before >= 2; }))
        << "the session's end did not count";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto text = (*reader)->data_for_type(0, platform::kPlainTextType);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, row.types.front().second);
  }
  std::filesystem::remove_all(dir);
}

class MutterClipboardTest : public MutterTest {
 protected:
  void SetUp() override {
    MutterTest::SetUp();
    // A skip or a failed assertion in the base SetUp returns only from that function. Without this
    // check the code below would go on with no mutter behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    auto clipboard = MutterClipboard::start();
    ASSERT_TRUE(clipboard) << clipboard.error();
    platform::set_pasteboard(*clipboard);
    keys_ = std::make_shared<GnomeRemoteInput>();
    platform::set_key_poster(keys_);
    entry_ = start_entry("Orvel clipboard on mutter");
    // Leaves the entry focused and with at least one x in it, so the tests have something to
    // select and copy from the start.
    ASSERT_TRUE(take_focus(*keys_, entry_)) << "no key reached the entry";
  }

  // The entry copies its whole text; true once Orvel counted the change.
  bool entry_copies() {
    // Counts a change, not a particular text, so it also works when the entry copies what the
    // clipboard already holds.
    auto before = clipboard::clipboard_change_count();
    stroke(*keys_, Key::A, KeyFlags::Command);
    stroke(*keys_, Key::C, KeyFlags::Command);
    return eventually([&] { return clipboard::clipboard_change_count() != before; }, std::chrono::seconds(10));
  }

  // The body is shared: the Dvorak fixture runs the same steps under another keyboard layout.
  void paste_gives_the_old_clipboard_back_unless_the_entry_copied_meanwhile();

  std::shared_ptr<GnomeRemoteInput> keys_;
  Entry entry_;
};

TEST_F(MutterClipboardTest, OrvelsTextPastesInAGtkEntryAndTheEntrysCopyCountsAndReadsBack) {
  ASSERT_TRUE(entry_copies()) << "the entry's copy did not count";
  EXPECT_EQ(clipboard_text(), entry_.text());

  ASSERT_TRUE(clipboard::clipboard_set_text("dictated on GNOME"));
  auto own = clipboard::clipboard_change_count();
  // The read goes through a separate remote-desktop client, so it shows what mutter passes on and
  // not what this process remembers having written.
  EXPECT_EQ(session_clipboard_read("text/plain;charset=utf-8"), "dictated on GNOME");
  EXPECT_EQ(session_clipboard_read("x-kde-passwordManagerHint"), "secret");
  EXPECT_TRUE(strokes_give(*keys_, entry_, {{Key::A, KeyFlags::Command}, {Key::V, KeyFlags::Command}},
                           "dictated on GNOME"))
      << entry_.text();
  // Reads by others are no change.
  EXPECT_EQ(clipboard::clipboard_change_count(), own);

  // An empty clipboard stays empty: mutter keeps a copy of the last text, which must not come back.
  ASSERT_TRUE(clipboard::clipboard_restore({}));
  // This process sees no item and the other client no text, yet that client can still read the
  // hint. So something is still offered in place of the old text.
  EXPECT_EQ(clipboard_text(), "<empty>");
  EXPECT_EQ(session_clipboard_read("text/plain;charset=utf-8"), "");
  EXPECT_EQ(session_clipboard_read("x-kde-passwordManagerHint"), "secret");
}

void MutterClipboardTest::paste_gives_the_old_clipboard_back_unless_the_entry_copied_meanwhile() {
  struct Row {
    const char* name;
    bool copy_meanwhile;
  } rows[] = {{"nothing meanwhile", false}, {"the entry copies meanwhile", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(entry_copies());
    // The entry has just copied its whole text, so this is also what the clipboard holds before
    // the paste.
    std::string old = entry_.text();
    std::string pasted = std::string("pasted, ") + row.name;
    // Selected, so the paste replaces the entry's text.
    stroke(*keys_, Key::A, KeyFlags::Command);
    MeanwhileClock clock([&] {
      if (!row.copy_meanwhile) return;
      // The entry may copy only after the paste has landed. It then copies the pasted text itself,
      // and that change is what must keep the old content from being put back. A failed ASSERT
      // leaves just this lambda.
      ASSERT_TRUE(eventually([&] { return entry_.text() == pasted; }, std::chrono::seconds(10))) << entry_.text();
      EXPECT_TRUE(entry_copies());
    });
    ASSERT_TRUE(clipboard::paste_text(pasted, false, clock));
    EXPECT_TRUE(eventually([&] { return entry_.text() == pasted; })) << entry_.text();
    // With nothing in between, the old text comes back. When the entry copied meanwhile its copy
    // is the newer one, and restoring the old text would destroy it.
    std::string want = row.copy_meanwhile ? pasted : old;
    EXPECT_EQ(clipboard_text(), want);
    // Pastes once more inside the GTK window, so the result is confirmed by another program too.
    // It also leaves the entry holding the wanted text as the start of the next row.
    EXPECT_TRUE(strokes_give(*keys_, entry_, {{Key::A, KeyFlags::Command}, {Key::V, KeyFlags::Command}}, want))
        << entry_.text();
  }
}

TEST_F(MutterClipboardTest, APasteGivesTheOldClipboardBackUnlessTheOtherSideCopiedMeanwhile) {
  paste_gives_the_old_clipboard_back_unless_the_entry_copied_meanwhile();
}

// Presses one key by its evdev code through a remote-desktop session of its own:
// the letter it gives is the layout's.
void press_keycode(const MutterSession& session, int code) {
  auto pressed = run_remote_desktop_client(session.runtime_dir, "keycode.py", R"(
bus.call_sync(name, path, session, 'Start', None, None, 0, -1, None)
def key(code, down):
    bus.call_sync(name, path, session, 'NotifyKeyboardKeycode', GLib.Variant('(ub)', (code, down)), None, 0, -1, None)
# A new session's first key is lost, and a stop right after a release loses it too.
for down in (True, False):
    key(42, down)
time.sleep(0.15)
for down in (True, False):
    key(int(sys.argv[1]), down)
time.sleep(0.15)
bus.call_sync(name, path, session, 'Stop', None, None, 0, -1, None)
)",
                                           std::to_string(code));
  // A failed D-Bus call raises an error in the script and gives another status. The failure then
  // shows here and not as a missing letter later.
  EXPECT_EQ(pressed.status, 0);
}

// Only the session differs. The base SetUp asks for it through the virtual method, so the
// clipboard, the keys and the entry all belong to the Dvorak compositor.
class MutterDvorakTest : public MutterClipboardTest {
 protected:
  MutterSession& session() override { return mutter_dvorak_session(); }
};

// Keysyms, not key codes: under Dvorak the code of V gives "k", and Ctrl plus
// that code would not paste.
TEST_F(MutterDvorakTest, UnderDvorakThePasteLandsUnchangedAndTheOldClipboardComesBack) {
  std::string before = entry_.text();
  // Proves the layout before the paste is tried. Under a layout where this code gives v, the test
  // below would pass without showing anything about Dvorak.
  press_keycode(session(), KEY_V);
  ASSERT_TRUE(eventually([&] { return entry_.text() == before + "k"; }, std::chrono::seconds(10)))
      << "the layout is not Dvorak: the code of V gave " << entry_.text();
  paste_gives_the_old_clipboard_back_unless_the_entry_copied_meanwhile();
}

// --- The frontmost app on headless mutter: the AT-SPI application whose frame is ACTIVE ---

class MutterFrontmostTest : public MutterTest {
 protected:
  void SetUp() override {
    // Started while this process's session bus is still its own, not mutter's.
    a11y_ = accessibility_bus_address();
    if (a11y_.empty()) GTEST_SKIP() << "no accessibility bus (dbus-daemon, at-spi2-core)";
    // This process's own accessibility calls go there too, never to a session bus's
    // accessibility bus that other tests start and stop meanwhile.
    setenv("AT_SPI_BUS_ADDRESS", a11y_.c_str(), 1);
    // The base class switches the session bus to mutter's, so the accessibility bus had to be
    // found and named before this call.
    MutterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The windows and libatspi here meet on it.
    env_.emplace_back("AT_SPI_BUS_ADDRESS", a11y_.c_str());
  }

  // A GTK3 window with an application name of its own, on the accessibility bus.
  Child start_window(const std::string& app) {
    // The script shows one window with a text field and ends when that window is closed. Its
    // argument serves as program name and as title, so two windows can be told apart.
    auto dir = std::filesystem::path(session().runtime_dir);
    auto script = dir / "window.py";
    std::ofstream(script) << R"(import sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, GLib
GLib.set_prgname(sys.argv[1])
window = Gtk.Window(title=sys.argv[1])
window.add(Gtk.Entry())
window.connect('destroy', Gtk.main_quit)
window.show_all()
Gtk.main()
)";
    // The empty NO_AT_BRIDGE lets GTK join the accessibility bus. Without that the window would be
    // missing from the list in which the workspace looks for the active frame.
    return Child({kPython, script.string(), app}, {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", ""}});
  }

  // True once the workspace names this process frontmost.
  bool becomes_frontmost(platform::Workspace& workspace, const Child& window) {
    // Waits for the process id, not for a name: both windows run the same interpreter and so have
    // the same application name.
    return eventually([&] {
      auto app = workspace.frontmost_application();
      return app && app->pid == window.pid();
    }, std::chrono::seconds(15));
  }

  std::string a11y_;
};

TEST_F(MutterFrontmostTest, TheFrontmostAppIsTheOneWhoseFrameIsActiveAsTheFocusMoves) {
  auto workspace = platform::wayland::atspi_workspace();
  auto first = start_window("orvel-first");
  // The first window must be in front before the second starts. This fixes the order of focus, on
  // which the Alt+Tab steps below depend.
  ASSERT_TRUE(becomes_frontmost(*workspace, first)) << "the first window never became frontmost";
  // mutter focuses a new window.
  auto second = start_window("orvel-second");
  ASSERT_TRUE(becomes_frontmost(*workspace, second)) << "the new window did not take the front";
  auto app = workspace->frontmost_application();
  ASSERT_TRUE(app && app->localized_name);
  // The name is that of the executable with links resolved, not the one the script gives itself.
  // /usr/bin/python3 is often a link to a file with a longer name, so the expected value is worked
  // out the same way.
  EXPECT_EQ(*app->localized_name, std::filesystem::canonical(kPython).filename().string());

  // Alt+Tab through a remote-desktop session moves the focus, and the front follows each way.
  GnomeRemoteInput keys;
  // With two windows each Alt+Tab goes to the one used before, so the first stroke brings up the
  // first window and the next one returns to the second.
  stroke(keys, Key::Tab, KeyFlags::Alternate);
  EXPECT_TRUE(becomes_frontmost(*workspace, first)) << "Alt+Tab did not bring the first window to the front";
  stroke(keys, Key::Tab, KeyFlags::Alternate);
  EXPECT_TRUE(becomes_frontmost(*workspace, second)) << "Alt+Tab did not bring the second window back";

  // A closed window's frame is gone, and the front goes to the one left.
  second.stop();
  EXPECT_TRUE(becomes_frontmost(*workspace, first)) << "the front did not go to the window left";
}

TEST_F(MutterFrontmostTest, APasteIntoAWindowTheDesktopDoesNotNameLeavesTheTextOnTheClipboard) {
  if (!have_program("foot")) GTEST_SKIP() << "foot is not installed (scripts/packages/wayland.list)";
  auto workspace = platform::wayland::atspi_workspace();
  platform::set_workspace(workspace);
  auto clipboard = MutterClipboard::start();
  ASSERT_TRUE(clipboard) << clipboard.error();
  platform::set_pasteboard(*clipboard);
  auto keys = std::make_shared<GnomeRemoteInput>();
  platform::set_key_poster(keys);
  // Shows that the workspace can name a window at all. Otherwise the wait for "no application"
  // below would also succeed with a workspace that never finds any.
  auto named = start_window("orvel-named");
  ASSERT_TRUE(becomes_frontmost(*workspace, named)) << "the GTK window never became frontmost";
  // foot is not on the accessibility bus: with it in front no application is named.
  Child foot({"foot", "sh", "-c", "sleep 30"}, {{"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_TRUE(eventually([&] { return !workspace->frontmost_application(); }, std::chrono::seconds(15)))
      << "an application stayed frontmost";
  // Written straight to the clipboard as the content to be replaced. In an ordinary paste it would
  // come back afterwards; here it must not.
  ASSERT_TRUE((*clipboard)->set_string(platform::kPlainTextType, "the person's clipboard"));
  auto pasted = clipboard::paste_text("dictated into foot", false, base::system_clock());
  ASSERT_TRUE(pasted) << pasted.error();
  // The keys were pressed, but with no named app to aim at. Nothing tells whether the text
  // arrived, so the dictated text stays on the clipboard for the person to paste by hand.
  EXPECT_EQ(*pasted, clipboard::Pasted::PressedUnaimed);
  EXPECT_EQ(session_clipboard_read("text/plain;charset=utf-8"), "dictated into foot");
  platform::install_sim_desktop();
}

// --- Against a headless mutter with XWayland -----------------------------------

class MutterXwaylandTest : public MutterTest {
 protected:
  // A mutter with XWayland, so DISPLAY is set and the clipboard can be reached from the X11 side
  // as well as the native one.
  MutterSession& session() override { return mutter_xwayland_session(); }
};

TEST_F(MutterXwaylandTest, GnomeKeepsTheX11TextAfterOrvelEndsAsTheLogSays) {
  auto dir = std::filesystem::temp_directory_path() / ("orvel-xwayland-exit-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  support::ScopedEnv data("VESK_DATA_DIR", dir.c_str());
  // Reads through mutter's own session and not through X11, so it stays open and independent when
  // the X11 clipboard below goes away.
  auto reader = MutterClipboard::start();
  ASSERT_TRUE(reader) << reader.error();
  {
    auto x11 = platform::linux_desktop::X11Clipboard::start();
    ASSERT_TRUE(x11) << x11.error();
    auto kept = std::make_shared<KeptClipboard>(*x11, ClipboardKeeper::Gnome);
    platform::set_pasteboard(kept);
    ASSERT_TRUE(clipboard::clipboard_set_text("kept through XWayland"));
    kept->hand_over();
    // Takes the wrapper out of the platform slot. With the end of the block the last holders go,
    // so later reads cannot be served by this process.
    platform::install_sim_desktop();
  }
  auto log = file_text(dir / "vesk.log");
  EXPECT_NE(log.find("handed the 21 bytes of text on the clipboard to GNOME, which keeps them"), std::string::npos)
      << log;
  // GNOME took the text over, so the log must not also carry the message for a desktop where
  // nobody keeps it.
  EXPECT_EQ(log.find("no clipboard manager"), std::string::npos) << log;
  // Read on the native side, as a Wayland window would paste it.
  auto native = [&] {
    auto text = (*reader)->data_for_type(0, platform::kPlainTextType);
    return text ? std::string(text->begin(), text->end()) : std::string("<none>");
  };
  EXPECT_TRUE(eventually([&] { return native() == "kept through XWayland"; })) << native();
  // The X11 side is checked as well: the text has to outlive its owner for X11 programs too, not
  // only for native windows.
  EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}).out, "kept through XWayland");
  std::filesystem::remove_all(dir);
}

TEST_F(MutterXwaylandTest, TheX11ClipboardReachesXclipAndANativeEntryBothWays) {
  auto clipboard = platform::linux_desktop::X11Clipboard::start();
  ASSERT_TRUE(clipboard) << clipboard.error();
  platform::set_pasteboard(*clipboard);
  ASSERT_TRUE(clipboard::clipboard_set_text("through XWayland"));
  EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard"}).out, "through XWayland");
  EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard", "-t", "x-kde-passwordManagerHint"}).out, "secret");

  // A native window with the focus: mutter carries the X11 selection to it and back.
  auto keys = std::make_shared<GnomeRemoteInput>();
  auto entry = start_entry("Orvel XWayland clipboard");
  // The strokes that find the focus leave at least one x in the entry, so the next step selects
  // everything before it pastes.
  ASSERT_TRUE(take_focus(*keys, entry)) << "no key reached the entry";
  EXPECT_TRUE(strokes_give(*keys, entry, {{Key::A, KeyFlags::Command}, {Key::V, KeyFlags::Command}},
                           "through XWayland"))
      << entry.text();
  auto before = clipboard::clipboard_change_count();
  stroke(*keys, Key::End);
  // The extra letter makes the entry's text differ from what is on the clipboard already. Without
  // it the copy would bring back the same words and could not be told from the old content.
  stroke(*keys, Key::X);
  ASSERT_TRUE(eventually([&] { return entry.text() == "through XWaylandx"; })) << entry.text();
  stroke(*keys, Key::A, KeyFlags::Command);
  stroke(*keys, Key::C, KeyFlags::Command);
  ASSERT_TRUE(eventually([&] { return clipboard::clipboard_change_count() != before; }, std::chrono::seconds(10)))
      << "the entry's copy did not count";
  EXPECT_EQ(clipboard_text(), "through XWaylandx");

  // xclip serves a file until someone else takes the selection.
  auto file = std::filesystem::path(session().runtime_dir) / "xclip.txt";
  std::ofstream(file) << "from xclip";
  // Taken again because the entry's copy has moved the count; the earlier value would let the next
  // wait end at once.
  before = clipboard::clipboard_change_count();
  // -quiet keeps xclip in the foreground, so the child process is the one that serves the
  // selection. Without it xclip would go to the background and out of the test's hands.
  Child xclip({"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()});
  ASSERT_TRUE(eventually([&] { return clipboard::clipboard_change_count() != before; }, std::chrono::seconds(10)))
      << "xclip's copy did not count";
  EXPECT_EQ(clipboard_text(), "from xclip");
}

}  // namespace
