/*
 * Runs hook::validate_shortcut over a table of action, entered chord and current bindings, and
 * expects either the chord in its stored spelling or the exact message for the user. Most rows use
 * the default bindings; two swap in altered ones, so that a chord is judged without a clash the
 * defaults would cause.
 */
#include <gtest/gtest.h>

#include "hook_macos/shortcut.h"

namespace {

using hook::ShortcutSlot;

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
  for (auto& a : actions) a.chord = "f" + std::to_string(n++);
  return actions;
}

std::vector<ShortcutSlot> without_mouse() {
  auto actions = default_actions();
  // Index 4 is hold_to_talk_mouse in default_actions, so the order of that list matters here.
  // Clearing it frees mouse5 for another action.
  actions[4].chord = "";
  return actions;
}

std::string label(std::string_view name) {
  std::string out(name);
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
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
  // Stored chords put ctrl, shift, alt and windows before the key, in lower case, and F05 becomes
  // f5. An action's own binding is no clash: "Space + Alt" is what hold_to_talk already has.
  // Against other actions both directions count: ctrl+space is part of ctrl+windows+space, which
  // in turn is part of the same chord with a added. Shift alone does not make a key acceptable, so
  // shift+f5 fails although f5 passes.
  const Row rows[] = {
      {"hold_to_talk", "a", base::fail("Add Control, Option or Command so normal typing still works.")},
      {"hold_to_talk", "space", base::fail("Add Control, Option or Command so normal typing still works.")},
      {"hold_to_talk", "shift+f5", base::fail("Add Control, Option or Command so normal typing still works.")},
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
      {"hold_to_talk", "ctrl+f21", base::fail("Orvel cannot use the F21 key.")},
      {"hold_to_talk", "ctrl+capslock", base::fail("Orvel cannot use the Capslock key.")},
      {"hold_to_talk", "ctrl+mouse3", base::fail("Orvel cannot use the Mouse3 key.")},
      {"hold_to_talk", "ctrl+Escape", base::fail("Esc cancels, so it cannot be a shortcut.")},
      {"hold_to_talk", "+", base::fail("Press at least one key.")},
      {"hold_to_talk", "", base::fail("Press at least one key.")},
      {"nope", "ctrl+f9", base::fail("Unknown shortcut.")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.id) + " " + r.chord);
    EXPECT_EQ(hook::validate_shortcut(r.id, r.chord, r.actions, label), r.want);
  }
}

}  // namespace
