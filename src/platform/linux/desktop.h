#pragma once
// The X11 session: the active window and its process (EWMH), activation,
// "open", screens and work areas (XRandR, _NET_WORKAREA), the pointer, key
// posting (XTest) and what the session permits. One connection, used under a
// lock from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/keys.h"
#include "platform/permissions.h"
#include "platform/screens.h"
#include "platform/workspace.h"

namespace platform::linux_desktop {

// A window's place in pixels, origin top-left of the X screen.
struct PixelRect {
  double x = 0, y = 0, width = 0, height = 0;
};
// Monitors (primary first) and the work area turned into screens in points, y
// upwards from the first monitor's bottom edge, x from the X screen's left edge.
std::vector<Screen> screens_from_monitors(const std::vector<PixelRect>& monitors,
                                          const std::optional<PixelRect>& work_area, double scale);

class X11Desktop final : public Workspace, public Screens, public Permissions, public KeyPoster {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<X11Desktop>> open();
  ~X11Desktop() override;

  std::optional<RunningApp> frontmost_application() override;
  std::optional<std::string> desktop_name(std::string_view key) override;
  bool activate(std::int64_t pid) override;
  [[nodiscard]] base::Result<void> open(const std::string& target) override;

  std::vector<Screen> screens() override;
  std::optional<Point> pointer_location() override;

  bool accessibility_trusted() override;
  bool listen_event_access() override;
  bool request_listen_event_access() override;
  bool request_post_event_access() override;
  std::optional<std::int64_t> microphone_authorization() override;
  bool accessibility_enabled() override;
  bool can_enable_accessibility() override;
  bool enable_accessibility() override;

  void post(const KeyEvent& event) override;
  bool keys_reach_focus() override;

  // The title of the active window of that process, or of its first window.
  std::optional<std::string> window_title_of(std::int64_t pid);
  // The display's pixels per point.
  double scale();

  struct Connection;

 private:
  explicit X11Desktop(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> x_;
};

}  // namespace platform::linux_desktop
