#pragma once
// The desktop-wide event tap on X11. XInput2 raw events on the root window show
// every key and button of every device whatever the grabs, and stand in no
// one's way: the callback sees them all, and its verdict changes nothing. What
// must reach no application is grabbed exactly (set_grabs): the key with its
// modifiers in every lock-key combination, asynchronously, so that a stalled
// Orvel never holds up the keyboard. Events that Orvel posted through XTest come
// back marked with their user data.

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
