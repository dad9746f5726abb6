#pragma once
// The real desktop's services (X11, AT-SPI, PulseAudio). This header names no
// X11 or Pulse type, so the registry can include it.

#include <memory>
#include <optional>
#include <string>

namespace platform {
class Pasteboard;
}

namespace platform::linux_desktop {

// The service of that type for this session; null when the desktop cannot give
// it (no X11 display). Made once per call; the registry keeps the one it made.
template <typename T>
std::shared_ptr<T> service();

// The primary selection; null without an X11 display.
std::shared_ptr<Pasteboard> primary_selection_service();

// What keeps the desktop services from working in this session (a Wayland
// session without X11 access, no display at all), as a line for the log and
// the bar; none when the X11 display answers.
std::optional<std::string> desktop_notice();

// Logs once per process why a desktop service is missing, with the notice above
// when there is one.
void log_unavailable(const std::string& what, const std::string& why);

}  // namespace platform::linux_desktop
