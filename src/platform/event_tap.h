#pragma once
// The desktop-wide event tap: key, modifier and side-button events in macOS
// virtual key codes and flag masks. Each is answered with pass or swallow; a
// backend that sees events without standing in their way (X11) swallows
// instead exactly what the tap grabs.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/keys.h"
#include "platform/words.h"

namespace platform {

// The event types, numbered as Quartz numbers them.
enum class TapEventType : std::uint32_t {
  LeftMouseDown = 1,
  RightMouseDown = 3,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  TapDisabledByTimeout = 0xFFFFFFFE,
  TapDisabledByUserInput = 0xFFFFFFFF,
};

// The mask of every type above but the notices (left and right mouse down, key
// down and up, flags changed, other mouse down and up).
inline constexpr std::uint64_t tap_event_mask = 0x600'1c0a;

struct TapEvent {
  TapEventType type = TapEventType::KeyDown;
  Key keycode = Key::Unknown;          // key and flags events
  KeyFlags flags = KeyFlags::NoFlags;  // the modifier flags after the event
  std::int64_t button = 0;             // mouse button number (other mouse events)
  std::int64_t user_data = 0;          // event-source user data: the own marker on posted events
  double x = 0, y = 0;                 // location in points, top-left origin
};

enum class TapVerdict { Pass, Swallow };

// A key (or side button) with exactly these modifiers, whatever lock keys
// (Caps Lock, Num Lock) are on, that the tap takes for itself.
struct TapGrab {
  Key key = Key::Unknown;   // Unknown for a button
  std::int64_t button = 0;  // the other-mouse number (3, 4) of a button grab
  KeyFlags modifiers = KeyFlags::NoFlags;
  bool any_modifiers = false;  // with whatever modifiers are held
  auto operator<=>(const TapGrab&) const = default;
};
using TapCallback = std::function<TapVerdict(const TapEvent&)>;

// A created tap. Its callback runs on the thread that runs the tap.
class EventTap {
 public:
  virtual ~EventTap() = default;
  virtual void set_enabled(bool on) = 0;
  // Runs the tap's event loop on this thread until stop is requested.
  virtual void run(std::stop_token stop) = 0;
  // The grabs from now on: the listed keys and buttons reach this tap and no
  // application; the ones no longer listed are let go. Answers the listed ones
  // another program holds (none of their parts is kept). Any thread may call it.
  virtual std::vector<TapGrab> set_grabs(const std::vector<TapGrab>& grabs) {
    (void)grabs;
    return {};
  }
  // What runs, on the tap's thread, when what other programs hold may have
  // changed (sway read its config again): the grabs are worth setting anew.
  virtual void on_holders_changed(std::function<void()> changed) { (void)changed; }
};

// A chord the tap asks the desktop for: the setting it comes from and its
// hot-key names ("alt", "space").
struct TapChord {
  std::string action;
  std::vector<std::string> keys;
};

class EventTapService {
 public:
  virtual ~EventTapService() = default;
  // The chords from now on. A desktop that hands a program only the chords it
  // asked for (sway's bindings) binds them; one that shows every key ignores it.
  virtual void set_chords(const std::vector<TapChord>& chords) { (void)chords; }
  // Fails when the process may not watch the desktop's input.
  [[nodiscard]] virtual base::Result<std::unique_ptr<EventTap>> create_tap(std::uint64_t event_mask,
                                                                           TapCallback callback) = 0;
  // The modifier flags now down in the combined session.
  virtual KeyFlags modifier_flags_state() = 0;
  // What create_tap needs of the session, for the line that says the hot keys wait for it.
  virtual std::string_view needs() const { return words::kInputAccess; }
};

// The selected backend's service; tests may put another one in.
std::shared_ptr<EventTapService> event_tap_service();
void set_event_tap_service(std::shared_ptr<EventTapService> service);

}  // namespace platform
