#pragma once
// Hot keys through the desktop portal's GlobalShortcuts: the chords are bound
// once per run (the desktop shows its dialog the first time), Activated is a
// chord going down and Deactivated going up. They reach the matcher as the tap
// events of the chord, so the hot-key code sees what any other desktop gives.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/event_tap.h"

namespace platform::wayland {

// A chord as the portal's preferred_trigger: "alt+space" is "ALT+space",
// "ctrl+windows+f9" is "CTRL+LOGO+F9". Fails for what the portal cannot bind:
// mouse buttons, modifiers alone, two keys, a name with no key.
[[nodiscard]] base::Result<std::string> portal_trigger(const std::vector<std::string>& keys);

// Where the binding stands. Waiting means the desktop's dialog is open.
enum class ShortcutState { Unbound, Waiting, Bound, Refused };

class PortalShortcutService final : public EventTapService {
 public:
  // `on_state` hears Waiting once the dialog has been open a moment, and what
  // the binding became after it.
  explicit PortalShortcutService(std::function<void(ShortcutState)> on_state = {});
  ~PortalShortcutService() override;
  void set_chords(const std::vector<TapChord>& chords) override;
  [[nodiscard]] base::Result<std::unique_ptr<EventTap>> create_tap(std::uint64_t event_mask,
                                                                   TapCallback callback) override;
  KeyFlags modifier_flags_state() override { return KeyFlags::NoFlags; }
  ShortcutState state() const;
  // The triggers the desktop reports bound, by action (from ListShortcuts).
  std::vector<std::pair<std::string, std::string>> bound() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::wayland
