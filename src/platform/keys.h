#pragma once
// Key and side-button events as the program sees them: macOS virtual key codes
// and flag masks, whatever the backend. Posted events carry a user-data value
// by which the event tap recognises the program's own presses.

#include <cstdint>
#include <memory>

namespace platform {

inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

inline constexpr std::uint16_t kKeyV = 9;
inline constexpr std::uint16_t kKeyC = 8;

enum class KeyEventType { KeyDown, KeyUp, FlagsChanged, OtherMouseDown, OtherMouseUp };

struct KeyEvent {
  KeyEventType type = KeyEventType::KeyDown;
  std::uint16_t key_code = 0;  // virtual key code (key and flags events)
  std::uint64_t flags = 0;     // modifier flag masks
  std::int64_t button = 0;     // mouse button number (mouse events)
  std::int64_t user_data = 0;  // the event-source user-data field
  double x = 0, y = 0;         // pointer location, as Screens::pointer_location
};

// Posts synthetic key events into the session, as if typed.
class KeyPoster {
 public:
  virtual ~KeyPoster() = default;
  virtual void post(const KeyEvent& event) = 0;
};

std::shared_ptr<KeyPoster> key_poster();
void set_key_poster(std::shared_ptr<KeyPoster> poster);

}  // namespace platform
