#pragma once
// Key and side-button events as the program sees them: macOS virtual key codes
// and flag masks, whatever the backend. Posted events carry a user-data value
// by which the event tap recognises the program's own presses.

#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

// A virtual key code. Command is the Super key on this keyboard, Option the Alt
// key. Codes without a name (a keypad key, say) pass through as plain values.
enum class Key : std::uint16_t {
  A = 0, S = 1, D = 2, F = 3, H = 4, G = 5, Z = 6, X = 7, C = 8, V = 9, B = 11, Q = 12, W = 13,
  E = 14, R = 15, Y = 16, T = 17, Digit1 = 18, Digit2 = 19, Digit3 = 20, Digit4 = 21, Digit6 = 22,
  Digit5 = 23, Equal = 24, Digit9 = 25, Digit7 = 26, Minus = 27, Digit8 = 28, Digit0 = 29,
  RightBracket = 30, O = 31, U = 32, LeftBracket = 33, I = 34, P = 35, Return = 36, L = 37, J = 38,
  Quote = 39, K = 40, Semicolon = 41, Backslash = 42, Comma = 43, Slash = 44, N = 45, M = 46,
  Period = 47, Tab = 48, Space = 49, Grave = 50, Backspace = 51, Escape = 53, RightCommand = 54,
  Command = 55, Shift = 56, CapsLock = 57, Option = 58, Control = 59, RightShift = 60,
  RightOption = 61, RightControl = 62, F17 = 64, KeypadEnter = 76, F18 = 79, F19 = 80, F20 = 90,
  F5 = 96, F6 = 97, F7 = 98, F3 = 99, F8 = 100, F9 = 101, F11 = 103, F13 = 105, F16 = 106,
  F14 = 107, F10 = 109, F12 = 111, F15 = 113, Insert = 114, Home = 115, PageUp = 116,
  ForwardDelete = 117, F4 = 118, End = 119, F2 = 120, PageDown = 121, F1 = 122, LeftArrow = 123,
  RightArrow = 124, DownArrow = 125, UpArrow = 126,
  // Keys a Mac keyboard lacks, numbered past its codes.
  F21 = 0x100, F22 = 0x101, F23 = 0x102, F24 = 0x103,
  Unknown = 0xFFFF,  // a key that has no virtual key code
};

// Modifier flag masks as key events carry them.
enum class KeyFlags : std::uint64_t {
  NoFlags = 0,
  CapsLock = 0x10000,
  Shift = 0x20000,
  Control = 0x40000,
  Alternate = 0x80000,
  Command = 0x100000,
};
constexpr KeyFlags operator|(KeyFlags a, KeyFlags b) {
  return static_cast<KeyFlags>(static_cast<std::uint64_t>(a) | static_cast<std::uint64_t>(b));
}
constexpr KeyFlags operator&(KeyFlags a, KeyFlags b) {
  return static_cast<KeyFlags>(static_cast<std::uint64_t>(a) & static_cast<std::uint64_t>(b));
}
constexpr KeyFlags& operator|=(KeyFlags& a, KeyFlags b) { return a = a | b; }
// Whether flags hold any of the masks in masks.
constexpr bool has_any(KeyFlags flags, KeyFlags masks) { return (flags & masks) != KeyFlags::NoFlags; }

// Control, Option and Command: the modifiers that turn a key into a shortcut.
inline constexpr KeyFlags kShortcutFlags = KeyFlags::Control | KeyFlags::Alternate | KeyFlags::Command;

// The one key table that the hot keys and the desktop backends read.
struct KeyRow {
  Key key;
  std::string_view hotkey_name;  // "" where hot keys do not name the key
  KeyFlags modifier;             // the mask a modifier key sets; None for other keys
  std::string_view keysym;       // X11 keysym name: what the key is read from and posted as
};

// Hot-key names are looked up in this order (letters, digits, F-keys, the rest):
// "enter" names both Enter keys and stands for Return.
inline constexpr KeyRow kKeyRows[] = {
    {Key::A, "a", KeyFlags::NoFlags, "a"},
    {Key::B, "b", KeyFlags::NoFlags, "b"},
    {Key::C, "c", KeyFlags::NoFlags, "c"},
    {Key::D, "d", KeyFlags::NoFlags, "d"},
    {Key::E, "e", KeyFlags::NoFlags, "e"},
    {Key::F, "f", KeyFlags::NoFlags, "f"},
    {Key::G, "g", KeyFlags::NoFlags, "g"},
    {Key::H, "h", KeyFlags::NoFlags, "h"},
    {Key::I, "i", KeyFlags::NoFlags, "i"},
    {Key::J, "j", KeyFlags::NoFlags, "j"},
    {Key::K, "k", KeyFlags::NoFlags, "k"},
    {Key::L, "l", KeyFlags::NoFlags, "l"},
    {Key::M, "m", KeyFlags::NoFlags, "m"},
    {Key::N, "n", KeyFlags::NoFlags, "n"},
    {Key::O, "o", KeyFlags::NoFlags, "o"},
    {Key::P, "p", KeyFlags::NoFlags, "p"},
    {Key::Q, "q", KeyFlags::NoFlags, "q"},
    {Key::R, "r", KeyFlags::NoFlags, "r"},
    {Key::S, "s", KeyFlags::NoFlags, "s"},
    {Key::T, "t", KeyFlags::NoFlags, "t"},
    {Key::U, "u", KeyFlags::NoFlags, "u"},
    {Key::V, "v", KeyFlags::NoFlags, "v"},
    {Key::W, "w", KeyFlags::NoFlags, "w"},
    {Key::X, "x", KeyFlags::NoFlags, "x"},
    {Key::Y, "y", KeyFlags::NoFlags, "y"},
    {Key::Z, "z", KeyFlags::NoFlags, "z"},
    {Key::Digit0, "0", KeyFlags::NoFlags, "0"},
    {Key::Digit1, "1", KeyFlags::NoFlags, "1"},
    {Key::Digit2, "2", KeyFlags::NoFlags, "2"},
    {Key::Digit3, "3", KeyFlags::NoFlags, "3"},
    {Key::Digit4, "4", KeyFlags::NoFlags, "4"},
    {Key::Digit5, "5", KeyFlags::NoFlags, "5"},
    {Key::Digit6, "6", KeyFlags::NoFlags, "6"},
    {Key::Digit7, "7", KeyFlags::NoFlags, "7"},
    {Key::Digit8, "8", KeyFlags::NoFlags, "8"},
    {Key::Digit9, "9", KeyFlags::NoFlags, "9"},
    {Key::F1, "f1", KeyFlags::NoFlags, "F1"},
    {Key::F2, "f2", KeyFlags::NoFlags, "F2"},
    {Key::F3, "f3", KeyFlags::NoFlags, "F3"},
    {Key::F4, "f4", KeyFlags::NoFlags, "F4"},
    {Key::F5, "f5", KeyFlags::NoFlags, "F5"},
    {Key::F6, "f6", KeyFlags::NoFlags, "F6"},
    {Key::F7, "f7", KeyFlags::NoFlags, "F7"},
    {Key::F8, "f8", KeyFlags::NoFlags, "F8"},
    {Key::F9, "f9", KeyFlags::NoFlags, "F9"},
    {Key::F10, "f10", KeyFlags::NoFlags, "F10"},
    {Key::F11, "f11", KeyFlags::NoFlags, "F11"},
    {Key::F12, "f12", KeyFlags::NoFlags, "F12"},
    {Key::F13, "f13", KeyFlags::NoFlags, "F13"},
    {Key::F14, "f14", KeyFlags::NoFlags, "F14"},
    {Key::F15, "f15", KeyFlags::NoFlags, "F15"},
    {Key::F16, "f16", KeyFlags::NoFlags, "F16"},
    {Key::F17, "f17", KeyFlags::NoFlags, "F17"},
    {Key::F18, "f18", KeyFlags::NoFlags, "F18"},
    {Key::F19, "f19", KeyFlags::NoFlags, "F19"},
    {Key::F20, "f20", KeyFlags::NoFlags, "F20"},
    {Key::F21, "f21", KeyFlags::NoFlags, "F21"},
    {Key::F22, "f22", KeyFlags::NoFlags, "F22"},
    {Key::F23, "f23", KeyFlags::NoFlags, "F23"},
    {Key::F24, "f24", KeyFlags::NoFlags, "F24"},
    {Key::Tab, "tab", KeyFlags::NoFlags, "Tab"},
    {Key::Space, "space", KeyFlags::NoFlags, "space"},
    {Key::Backspace, "backspace", KeyFlags::NoFlags, "BackSpace"},
    {Key::Escape, "esc", KeyFlags::NoFlags, "Escape"},
    {Key::Return, "enter", KeyFlags::NoFlags, "Return"},
    {Key::KeypadEnter, "enter", KeyFlags::NoFlags, "KP_Enter"},
    {Key::Equal, "", KeyFlags::NoFlags, "equal"},
    {Key::Minus, "", KeyFlags::NoFlags, "minus"},
    {Key::RightBracket, "", KeyFlags::NoFlags, "bracketright"},
    {Key::LeftBracket, "", KeyFlags::NoFlags, "bracketleft"},
    {Key::Quote, "", KeyFlags::NoFlags, "apostrophe"},
    {Key::Semicolon, "", KeyFlags::NoFlags, "semicolon"},
    {Key::Backslash, "", KeyFlags::NoFlags, "backslash"},
    {Key::Comma, "", KeyFlags::NoFlags, "comma"},
    {Key::Slash, "", KeyFlags::NoFlags, "slash"},
    {Key::Period, "", KeyFlags::NoFlags, "period"},
    {Key::Grave, "", KeyFlags::NoFlags, "grave"},
    {Key::ForwardDelete, "", KeyFlags::NoFlags, "Delete"},
    {Key::Insert, "", KeyFlags::NoFlags, "Insert"},
    {Key::Home, "", KeyFlags::NoFlags, "Home"},
    {Key::End, "", KeyFlags::NoFlags, "End"},
    {Key::PageUp, "", KeyFlags::NoFlags, "Prior"},
    {Key::PageDown, "", KeyFlags::NoFlags, "Next"},
    {Key::LeftArrow, "", KeyFlags::NoFlags, "Left"},
    {Key::RightArrow, "", KeyFlags::NoFlags, "Right"},
    {Key::DownArrow, "", KeyFlags::NoFlags, "Down"},
    {Key::UpArrow, "", KeyFlags::NoFlags, "Up"},
    {Key::CapsLock, "", KeyFlags::NoFlags, "Caps_Lock"},
    {Key::Command, "windows", KeyFlags::Command, "Super_L"},
    {Key::RightCommand, "windows", KeyFlags::Command, "Super_R"},
    {Key::Shift, "shift", KeyFlags::Shift, "Shift_L"},
    {Key::RightShift, "shift", KeyFlags::Shift, "Shift_R"},
    {Key::Option, "alt", KeyFlags::Alternate, "Alt_L"},
    {Key::RightOption, "alt", KeyFlags::Alternate, "Alt_R"},
    {Key::Control, "ctrl", KeyFlags::Control, "Control_L"},
    {Key::RightControl, "ctrl", KeyFlags::Control, "Control_R"},
};

// The row of a key; null for a key the table does not hold.
constexpr const KeyRow* key_row(Key key) {
  for (const auto& row : kKeyRows) {
    if (row.key == key) return &row;
  }
  return nullptr;
}
// The mask a modifier key sets; None for other keys.
constexpr KeyFlags modifier_flag(Key key) {
  const KeyRow* row = key_row(key);
  return row ? row->modifier : KeyFlags::NoFlags;
}

enum class KeyEventType { KeyDown, KeyUp, FlagsChanged, OtherMouseDown, OtherMouseUp };

struct KeyEvent {
  KeyEventType type = KeyEventType::KeyDown;
  Key key_code = Key::Unknown;      // key and flags events
  KeyFlags flags = KeyFlags::NoFlags;  // modifier flag masks
  std::int64_t button = 0;          // mouse button number (mouse events)
  std::int64_t user_data = 0;       // the event-source user-data field
  double x = 0, y = 0;              // pointer location, as Screens::pointer_location
};

// Posts synthetic key events into the session, as if typed.
class KeyPoster {
 public:
  virtual ~KeyPoster() = default;
  virtual void post(const KeyEvent& event) = 0;
  // Whether posted keys would reach the focused window now: false while another
  // program holds the whole keyboard (an open window-manager menu, say).
  virtual bool keys_reach_focus() { return true; }
  // Whether the session lets Orvel press keys at all. A desktop may refuse
  // once asked; the first call may wait for the desktop's dialog.
  virtual bool has_key_path() { return true; }
  // A dictation started (true) or ended (false): a poster that is slow to set
  // up gets ready for the paste at its end, and lets go after it.
  virtual void expect_paste(bool soon) { (void)soon; }
};

std::shared_ptr<KeyPoster> key_poster();
void set_key_poster(std::shared_ptr<KeyPoster> poster);

}  // namespace platform
