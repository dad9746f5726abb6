#pragma once
// What the program needs of the desktop: its accessibility bus, the keyboard
// (listening to and posting key events) and the microphone.

#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

// The microphone's authorization as macOS numbers it.
enum class MicAuthorization : std::int64_t { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool accessibility_trusted() = 0;
  virtual bool listen_event_access() = 0;  // preflight only, never prompts
  virtual bool request_listen_event_access() = 0;
  virtual bool request_post_event_access() = 0;
  // The raw authorization number; none when the service cannot be asked.
  virtual std::optional<std::int64_t> microphone_authorization() = 0;
  // Whether the desktop's accessibility bus is switched on for every
  // application, whether a click can switch it on, and that switch.
  virtual bool accessibility_enabled() { return accessibility_trusted(); }
  virtual bool can_enable_accessibility() { return false; }
  virtual bool enable_accessibility() { return false; }
};

std::shared_ptr<Permissions> permissions();
void set_permissions(std::shared_ptr<Permissions> permissions);

}  // namespace platform
