#include "platform/event_tap.h"

#include <mutex>

#include "platform/event_tap_sim.h"

namespace platform {

namespace {

std::mutex service_mutex;
std::shared_ptr<EventTapService>& service_slot() {
  static std::shared_ptr<EventTapService> service;
  return service;
}

}  // namespace

std::shared_ptr<EventTapService> event_tap_service() {
  std::lock_guard lock(service_mutex);
  auto& s = service_slot();
  if (!s) s = sim::sim_event_tap_service();
  return s;
}

void set_event_tap_service(std::shared_ptr<EventTapService> service) {
  std::lock_guard lock(service_mutex);
  service_slot() = std::move(service);
}

}  // namespace platform
