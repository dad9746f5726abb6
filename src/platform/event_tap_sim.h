#pragma once
// The simulated event tap: tests deliver events and read the callback's verdict.

#include <cstdint>
#include <optional>

#include "platform/event_tap.h"

namespace platform::sim {

class SimEventTapService final : public EventTapService {
 public:
  base::Result<std::unique_ptr<EventTap>> create_tap(std::uint64_t event_mask, TapCallback callback) override;
  std::uint64_t modifier_flags_state() override;
};
std::shared_ptr<SimEventTapService> sim_event_tap_service();

// Hands an event to the live, enabled tap whose mask has its type and answers the
// callback's verdict; none when no such tap exists (the event reaches the app).
// Modifier events also update the session's flag state.
std::optional<TapVerdict> deliver_event(const TapEvent& event);
// The system turns the tap off (as after a slow callback) and tells its callback.
void disable_tap(TapEventType notice);
bool tap_enabled();
bool tap_exists();

// The next n tap creations fail as without permission.
void refuse_tap_creation(int n);
void set_modifier_flags_state(std::uint64_t flags);

// Builders for the events a person makes.
TapEvent key_event(std::int64_t keycode, bool down, std::int64_t user_data = 0);
TapEvent flags_event(std::int64_t keycode, std::uint64_t flags, std::int64_t user_data = 0);
TapEvent other_mouse_event(std::int64_t button, bool down);
TapEvent mouse_down_event(bool left, double x, double y);

// Forgets every tap, refusal and counter.
void reset_event_taps();

}  // namespace platform::sim
