#pragma once
// The desktop-wide event tap on X11. XInput2 raw events show every key and
// button of every device; passive grabs of the named keys and the side buttons
// hold each press until the callback has answered, so that a swallowed press
// (and its release) reaches no application and a passed one is replayed to it.
// Events that Orvel posted through XTest come back marked with their user data.

#include <memory>
#include <mutex>

#include "platform/event_tap.h"

namespace platform::linux_desktop {

class X11EventTapService final : public EventTapService {
 public:
  base::Result<std::unique_ptr<EventTap>> create_tap(std::uint64_t event_mask, TapCallback callback) override;
  KeyFlags modifier_flags_state() override;

 private:
  std::mutex mutex_;
  struct Query;
  std::shared_ptr<Query> query_;
};

}  // namespace platform::linux_desktop
