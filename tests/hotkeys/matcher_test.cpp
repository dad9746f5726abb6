/*
 * Feeds scripted presses and releases to the hot key matcher and checks, event by event, whether
 * the event is swallowed and which action goes out. The case table calls match_key on a HookState
 * of its own, while the ProcessState tests go through process-wide state that must be filled first
 * and cleared afterwards, and read the actions from a channel. The remaining tests cover the text
 * side: normalising key names, splitting chords, and the tables between key codes and names that
 * the matcher's input depends on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "hotkeys/hotkeys.h"

using hotkeys::HookState;
using runtime::HotkeyAction;

namespace {

constexpr auto Start = HotkeyAction::Start;
constexpr auto Stop = HotkeyAction::Stop;
constexpr auto Cancel = HotkeyAction::Cancel;

// Space completes both alt+space and ctrl+windows+space here, so the modifiers held at that moment
// decide between a hold and a hands-free dictation. Many cases below rely on that overlap.
hotkeys::ShortcutTexts default_texts() {
  return {.hold_to_talk = "alt+space",
          .hold_to_talk_mouse = "mouse5",
          .hands_free = "ctrl+windows+space",
          .paste_last = "shift+alt+z",
          .copy_last = "shift+alt+x",
          .polish = "ctrl+alt+p"};
}

// "+name" presses, "-name" releases; swallow is the matcher's answer.
struct Step {
  // The first character gives the direction and the rest is passed on as the key name, spaces and
  // capitals included: "+Left Alt" is a press of "Left Alt".
  std::string event;
  bool swallow;
  // Leaving this out asserts that the event sends nothing; it does not mean that the action is
  // ignored.
  std::optional<HotkeyAction> sent = std::nullopt;
};

struct Case {
  const char* name;
  // Order matters: held keys and a running dictation carry over from one step to the next.
  std::vector<Step> steps;
  // A case with its own texts replaces the whole set, so it has to name the other chords it still
  // wants.
  hotkeys::ShortcutTexts texts = default_texts();
};

// A chord matches on the press that completes it, and only if no other key is held: with "a" down,
// alt and space make three keys and nothing starts. Modifiers pass while they merely lead up to a
// chord, but the completing key is swallowed, and so is its later release, even when the modifier
// went up first or Esc cancelled in between. A second press without a release is a repeat and
// sends nothing. That is why hands-free needs "-space" before the next "+space" can send Stop.
const Case cases[] = {
    {"hold_chord_starts_on_completing_key_and_stops_on_its_release",
     {{"+alt", false}, {"+space", true, Start}, {"-space", true, Stop}, {"-alt", false}}},
    {"releasing_the_modifier_first_stops_and_the_later_release_is_swallowed",
     {{"+alt", false}, {"+space", true, Start}, {"-alt", false, Stop}, {"-space", true}}},
    {"key_repeat_of_the_held_chord_is_swallowed_and_sends_nothing",
     {{"+alt", false}, {"+space", true, Start}, {"+space", true}, {"+space", true}, {"-space", true, Stop},
      {"-alt", false}}},
    {"another_held_key_keeps_the_chord_from_matching",
     {{"+a", false}, {"+alt", false}, {"+space", false}, {"-space", false}, {"-alt", false}, {"-a", false}}},
    {"hands_free_starts_and_release_does_not_stop",
     {{"+ctrl", false}, {"+windows", false}, {"+space", true, Start}, {"-space", true}, {"-windows", false},
      {"-ctrl", false}}},
    {"hands_free_is_finished_by_the_hands_free_chord_again",
     {{"+ctrl", false}, {"+windows", false}, {"+space", true, Start}, {"-space", true}, {"+space", true, Stop},
      {"-space", true}, {"-windows", false}, {"-ctrl", false}}},
    {"hands_free_is_finished_by_the_hold_chord",
     {{"+ctrl", false}, {"+windows", false}, {"+space", true, Start}, {"-space", true}, {"-windows", false},
      {"-ctrl", false}, {"+alt", false}, {"+space", true, Stop}, {"-space", true}, {"-alt", false}}},
    {"hands_free_is_finished_by_the_mouse_chord",
     {{"+ctrl", false}, {"+windows", false}, {"+space", true, Start}, {"-space", true}, {"-windows", false},
      {"-ctrl", false}, {"+mouse5", true, Stop}, {"-mouse5", true}}},
    {"hands_free_key_repeat_of_the_chord_is_swallowed",
     {{"+ctrl", false}, {"+windows", false}, {"+space", true, Start}, {"+space", true}, {"+space", true},
      {"-space", true}}},
    {"hands_free_lets_ordinary_typing_through",
     {{"+ctrl", false}, {"+windows", false}, {"+space", true, Start}, {"-space", true}, {"-windows", false},
      {"-ctrl", false}, {"+space", false}, {"-space", false}, {"+a", false}, {"-a", false}}},
    {"esc_cancels_a_hold_dictation_and_both_its_events_are_swallowed",
     {{"+alt", false}, {"+space", true, Start}, {"+esc", true, Cancel}, {"-esc", true}, {"-space", true},
      {"-alt", false}}},
    {"esc_cancels_a_hands_free_dictation",
     {{"+ctrl", false}, {"+windows", false}, {"+space", true, Start}, {"-space", true}, {"-windows", false},
      {"-ctrl", false}, {"+esc", true, Cancel}, {"-esc", true}}},
    {"esc_while_idle_passes", {{"+esc", false}, {"-esc", false}}},
    {"paste_last_copy_last_and_polish_fire_while_idle",
     {{"+shift", false}, {"+alt", false}, {"+z", true, HotkeyAction::PasteLast}, {"-z", true},
      {"+x", true, HotkeyAction::CopyLast}, {"-x", true}, {"-shift", false}, {"+ctrl", false},
      {"+p", true, HotkeyAction::Polish}, {"-p", true}, {"-ctrl", false}, {"-alt", false}}},
    {"paste_last_does_nothing_during_a_dictation",
     {{"+ctrl", false}, {"+windows", false}, {"+space", true, Start}, {"-space", true}, {"-windows", false},
      {"-ctrl", false}, {"+shift", false}, {"+alt", false}, {"+z", false}, {"-z", false}}},
    {"mouse_button_starts_on_press_and_stops_on_release", {{"+mouse5", true, Start}, {"-mouse5", true, Stop}}},
    {"empty_mouse_setting_leaves_the_button_alone",
     {{"+mouse5", false}, {"-mouse5", false}},
     {.hold_to_talk = "alt+space", .hold_to_talk_mouse = "", .hands_free = "ctrl+windows+space"}},
    {"one_modifier_chord_fires_on_every_press",
     {{"+ctrl", true, HotkeyAction::Polish}, {"-ctrl", true}, {"+ctrl", true, HotkeyAction::Polish}, {"-ctrl", true}},
     {.hold_to_talk = "alt+space", .hands_free = "ctrl+windows+space", .polish = "ctrl"}},
    {"a_press_whose_release_was_missed_counts_as_a_repeat",
     {{"+alt", false}, {"+alt", false}, {"+space", true, Start}, {"-space", true, Stop}}},
    {"names_are_normalised_before_matching",
     {{"+Left Alt", false}, {"+SPACE", true, Start}, {"-space", true, Stop}, {"-right alt", false}}},
};

TEST(Matcher, EventSequences) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases end with a dictation still running or keys still held, so sharing one state
    // would change the outcome of the next case.
    HookState state;
    state.chords = hotkeys::chords_from_texts(c.texts);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " " + step.event);
      // Cutting off the sign leaves the bare name, and the comparison turns the sign into the down
      // flag: "-space" becomes ("space", false).
      auto out = hotkeys::match_key(state, step.event.substr(1), step.event[0] == '+');
      EXPECT_EQ(out.consumed, step.swallow);
      // Both sides are optionals, so an unexpected action fails just as a missing one does.
      EXPECT_EQ(out.action, step.sent);
    }
  }
}

// Fixture for the functions that work on the process-wide hook state. The matcher gets the sending
// end of a new channel for each test and the fixture keeps the receiving end.
struct ProcessState : ::testing::Test {
  void SetUp() override {
    auto [tx, rx] = base::channel<HotkeyAction>();
    actions = std::move(rx);
    hotkeys::fill_hook_state(std::move(tx), hotkeys::chords_from_texts(default_texts()));
    // This flag outlives a test, and one test below switches it off, so it is set here rather than
    // assumed.
    hotkeys::keys_on().store(true);
  }
  void TearDown() override { hotkeys::clear_hook_state(); }
  // Takes what has already been sent without waiting, which is enough because the matcher runs on
  // the test's own thread. It also empties the channel, so a second call returns only newer
  // actions.
  std::vector<HotkeyAction> drain() {
    std::vector<HotkeyAction> got;
    while (auto a = actions.try_recv()) got.push_back(*a);
    return got;
  }
  base::Receiver<HotkeyAction> actions;
};

TEST_F(ProcessState, MatcherSendsOnTheControllerChannel) {
  EXPECT_FALSE(hotkeys::match_hotkey("alt", true));
  EXPECT_TRUE(hotkeys::match_hotkey("space", true));
  EXPECT_TRUE(hotkeys::dictation_active());
  EXPECT_TRUE(hotkeys::match_hotkey("space", false));
  EXPECT_EQ(drain(), (std::vector{Start, Stop}));
}

TEST_F(ProcessState, NothingMatchesBeforeTheStateIsFilled) {
  // Undoes what SetUp filled in. TearDown clears once more afterwards, so clearing an already
  // empty state has to work.
  hotkeys::clear_hook_state();
  EXPECT_FALSE(hotkeys::match_hotkey("mouse5", true));
  EXPECT_FALSE(hotkeys::dictation_active());
}

TEST_F(ProcessState, ChangedShortcutsCancelTheRunningDictation) {
  // Leaves mouse5 held with a dictation running, the situation in which a change of shortcuts has
  // something to cancel.
  hotkeys::match_hotkey("mouse5", true);
  auto texts = default_texts();
  texts.hold_to_talk_mouse = "mouse4";
  hotkeys::set_shortcut_texts(texts);
  EXPECT_FALSE(hotkeys::dictation_active());
  // The old chord's release sends no Stop; the new chord works.
  EXPECT_FALSE(hotkeys::match_hotkey("mouse5", false));
  EXPECT_TRUE(hotkeys::match_hotkey("mouse4", true));
  // The first Start is mouse5 and the second is mouse4. A Stop from releasing the old button would
  // show up between Cancel and the last Start.
  EXPECT_EQ(drain(), (std::vector{Start, Cancel, Start}));
}

TEST_F(ProcessState, ChangedShortcutsWhileIdleSendNothing) {
  // Cancel belongs to a running dictation, not to the setting of shortcuts, so an idle matcher
  // stays silent.
  hotkeys::set_shortcut_texts(default_texts());
  EXPECT_TRUE(drain().empty());
}

TEST_F(ProcessState, TheDesktopsHandsFreeShortcutStartsAndEndsADictation) {
  // The call both returns the action and sends it on the channel; the drain further down checks
  // the second half.
  EXPECT_EQ(hotkeys::toggle_hands_free(), Start);
  EXPECT_TRUE(hotkeys::dictation_active());
  EXPECT_TRUE(hotkeys::hands_free_mode()) << "the bar shows the hands-free pill";
  // Its release never comes; only the next press ends it.
  EXPECT_EQ(hotkeys::toggle_hands_free(), Stop);
  EXPECT_FALSE(hotkeys::dictation_active());
  // A hold dictation running from the keys ends too.
  hotkeys::match_hotkey("alt", true);
  // Alt and space are still down when the toggle comes, so this dictation is in hold mode and
  // would normally end on a release.
  hotkeys::match_hotkey("space", true);
  EXPECT_EQ(hotkeys::toggle_hands_free(), Stop);
  EXPECT_FALSE(hotkeys::match_hotkey("alt", false)) << "its release sends nothing more";
  // Two full dictations, one per mode. Releasing alt after the toggle would otherwise have added a
  // third Stop.
  EXPECT_EQ(drain(), (std::vector{Start, Stop, Start, Stop}));

  hotkeys::keys_on().store(false);
  EXPECT_EQ(hotkeys::toggle_hands_free(), std::nullopt) << "off while another dictation app runs";
  // Switched on again so that the next empty answer can come only from the cleared state, not from
  // the flag.
  hotkeys::keys_on().store(true);
  hotkeys::clear_hook_state();
  EXPECT_EQ(hotkeys::toggle_hands_free(), std::nullopt) << "before the hot keys start";
  EXPECT_TRUE(drain().empty());
}

TEST_F(ProcessState, KeysSwitchedOffCancelTheRunningDictationAndForgetHeldKeys) {
  hotkeys::match_hotkey("alt", true);
  hotkeys::match_hotkey("space", true);
  // Unlike a plain store to keys_on, as used in the test above, this also cancels the dictation
  // and drops the held keys.
  hotkeys::apply_keys_on(false);
  EXPECT_FALSE(hotkeys::keys_on().load());
  EXPECT_FALSE(hotkeys::dictation_active());
  hotkeys::apply_keys_on(false);  // no change: nothing more is sent
  // The keys must be on for the next check to mean anything: while they are off, the release would
  // pass anyway.
  hotkeys::apply_keys_on(true);
  // Held keys are forgotten: the swallowed space's release now passes.
  EXPECT_FALSE(hotkeys::match_hotkey("space", false));
  EXPECT_EQ(drain(), (std::vector{Start, Cancel}));
}

// Case is folded, a left or right prefix is dropped and some names are replaced by another. The
// steps do not chain: "Win" becomes windows, but "left win" just loses its side and stays win.
TEST(KeyNames, Normalise) {
  const std::pair<const char*, const char*> rows[] = {
      {"Left Alt", "alt"},     {"right shift", "shift"}, {"Win", "windows"}, {"Alt Gr", "alt"},
      {"ESCAPE", "esc"},       {"left win", "win"},      {"F5", "f5"},       {"Space", "space"},
      {"windows", "windows"},  {"", ""},
  };
  for (auto [in, want] : rows) EXPECT_EQ(hotkeys::normalize_key_name(in), want) << in;
}

// Pieces are trimmed and normalised before duplicates go, so in "Win+Escape+win" both ends become
// windows and one remains. Empty pieces are kept: "" gives a chord with one empty name, not a
// chord without keys.
TEST(KeyNames, ParseChord) {
  struct Row {
    const char* text;
    hotkeys::Chord want;
  };
  const Row rows[] = {
      {"alt+space", {"alt", "space"}},
      {" Alt + Space ", {"alt", "space"}},
      {"", {""}},
      {"ctrl++a", {"ctrl", "", "a"}},
      {"Win+Escape+win", {"windows", "esc"}},
  };
  for (const auto& r : rows) EXPECT_EQ(hotkeys::parse_chord(r.text), r.want) << r.text;
}

TEST(KeyNames, TablesGiveLayoutIndependentNames) {
  auto code = [](int c) { return static_cast<platform::Key>(c); };
  EXPECT_EQ(hotkeys::key_name_for_code(code(0)), "a");
  EXPECT_EQ(hotkeys::key_name_for_code(code(3)), "f");
  EXPECT_EQ(hotkeys::key_name_for_code(code(96)), "f5");
  EXPECT_EQ(hotkeys::key_name_for_code(code(90)), "f20");
  EXPECT_EQ(hotkeys::key_name_for_code(code(36)), "enter");
  // Two codes share this name, so looking the name up again has to settle on one of them; the
  // check further down expects 36.
  EXPECT_EQ(hotkeys::key_name_for_code(code(76)), "enter");
  EXPECT_EQ(hotkeys::key_name_for_code(code(53)), "esc");
  EXPECT_EQ(hotkeys::key_name_for_code(code(57)), std::nullopt);  // Caps Lock
  EXPECT_EQ(hotkeys::key_name_for_code(code(55)), std::nullopt);  // Command comes as flags
  EXPECT_EQ(hotkeys::key_name_for_code(code(71)), std::nullopt);  // not in the table
  // Stops the test here if there is no entry, because the next lines read through the optional.
  ASSERT_TRUE(hotkeys::modifier_for_code(code(61)));
  EXPECT_EQ(hotkeys::modifier_for_code(code(61))->name, "alt");
  EXPECT_EQ(hotkeys::modifier_for_code(code(61))->mask, platform::KeyFlags::Alternate);
  EXPECT_EQ(hotkeys::modifier_for_code(code(54))->name, "windows");
  EXPECT_EQ(hotkeys::modifier_for_code(code(57)), std::nullopt);
  EXPECT_EQ(hotkeys::key_code_for_name("enter"), code(36));
  // Code 54 also answers to windows, yet the name leads back to 55. Key code 55 still has no plain
  // key name, since modifiers have their own table.
  EXPECT_EQ(hotkeys::key_code_for_name("windows"), code(55));
  EXPECT_EQ(hotkeys::key_code_for_name(""), std::nullopt);
  EXPECT_EQ(hotkeys::key_code_for_name("mouse4"), std::nullopt);
  // The name is the button number plus one. Button 2 has no name, so no chord can refer to it.
  EXPECT_EQ(hotkeys::mouse_button_name(3), "mouse4");
  EXPECT_EQ(hotkeys::mouse_button_name(4), "mouse5");
  EXPECT_EQ(hotkeys::mouse_button_name(2), std::nullopt);
}

// Walks the platform's own key table, so a row added there is covered without touching this test.
TEST(KeyNames, EveryNamedKeyReadsBackAsItsName) {
  for (const auto& row : platform::kKeyRows) {
    // An empty name marks a key that hot keys do not name, and there is nothing to look up.
    if (row.hotkey_name.empty()) continue;
    SCOPED_TRACE(row.hotkey_name);
    auto key = hotkeys::key_code_for_name(row.hotkey_name);
    ASSERT_TRUE(key);
    // Names are compared instead of codes because keys can share a name: the second enter key
    // leads to code 36 and still reads back as enter. Modifiers need the other lookup, as
    // key_name_for_code does not report them.
    if (row.modifier == platform::KeyFlags::NoFlags) {
      EXPECT_EQ(hotkeys::key_name_for_code(*key), row.hotkey_name);
    } else {
      EXPECT_EQ(hotkeys::modifier_for_code(*key)->name, row.hotkey_name);
    }
  }
}

}  // namespace
