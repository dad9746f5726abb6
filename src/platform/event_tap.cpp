/*
 * Chooses and keeps the process's one event-tap service: X11 for Linux, the Wayland desktop's for
 * Wayland, the simulated one otherwise. The choice is made on the first get and stays until a set
 * replaces it; an earlier set skips it.
 */
#include "platform/event_tap.h"

#include "platform/backend.h"
#include "platform/sim/event_tap_sim.h"
#include "platform/linux/event_tap.h"
#include "platform/wayland/wayland_desktop.h"

namespace platform {

namespace {

std::shared_ptr<EventTapService> make_event_tap_service(Backend backend) {
  if (backend == Backend::Linux) return std::make_shared<linux_desktop::X11EventTapService>();
  if (backend == Backend::Wayland) return wayland::service<EventTapService>();
  return sim::sim_event_tap_service();
}

ServiceSlot<EventTapService>& event_tap_slot() {
  static ServiceSlot<EventTapService> slot(&make_event_tap_service);
  return slot;
}

}  // namespace

std::shared_ptr<EventTapService> event_tap_service() { return event_tap_slot().get(); }
void set_event_tap_service(std::shared_ptr<EventTapService> service) { event_tap_slot().set(std::move(service)); }

}  // namespace platform
