#pragma once
// The simulated event tap: tests deliver events and read the callback's verdict.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/event_tap.h"
#include "platform/keys.h"

namespace platform::sim {

class SimEventTapService final : public EventTapService {
 public:
  base::Result<std::unique_ptr<EventTap>> create_tap(std::uint64_t event_mask, TapCallback callback) override;
  KeyFlags modifier_flags_state() override;
};
std::shared_ptr<SimEventTapService> sim_event_tap_service();

// A tap can be created only while the simulated desktop grants listen access.
// Key events the program posts through that desktop reach the live tap too.

// Hands an event to the live, enabled tap whose mask has its type and answers the
// callback's verdict; none when no such tap exists (the event reaches the app).
// Modifier events also update the session's flag state.
std::optional<TapVerdict> deliver_event(const TapEvent& event);
// The system turns the tap off (as after a slow callback) and tells its callback.
void disable_tap(TapEventType notice);
bool tap_enabled();
bool tap_exists();

void set_modifier_flags_state(KeyFlags flags);
// Another program holds the key with exactly these modifiers: a tap's grab of
// it is refused until free_held_elsewhere.
void set_held_elsewhere(Key key, KeyFlags modifiers);
void free_held_elsewhere();
// The grabs the live tap holds now.
std::vector<TapGrab> tap_grabs();

TapEvent tap_event_from(const KeyEvent& posted);

// Builders for the events a person makes.
TapEvent key_event(Key keycode, bool down, std::int64_t user_data = 0);
TapEvent flags_event(Key keycode, KeyFlags flags, std::int64_t user_data = 0);
TapEvent other_mouse_event(std::int64_t button, bool down);
TapEvent mouse_down_event(bool left, double x, double y);

// Forgets the tap and the flag state.
void reset_event_taps();

}  // namespace platform::sim
