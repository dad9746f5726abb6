#pragma once
// Where the 660 by 300 bar window goes: at the saved anchor clamped into its
// monitor, at the default place, or off-screen; plus the drag steps and the
// cursor test. Physical pixels, origin at the main screen's top-left.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bar_state/bar_state.h"

namespace webshell {
class App;
struct PointF;
}

namespace bar {

inline constexpr std::string_view kBarLabel = "bar";

using Anchor = std::pair<std::int32_t, std::int32_t>;

// A work area: right = left + width, bottom = top + height.
struct Monitor {
  double scale = 1.0;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct Placement {
  bool flip = false;
  bool subleft = false;
};

// Round half away from zero into 32 bits, saturating; NaN gives 0.
std::int32_t round_i32(double v);

std::optional<Monitor> nearest_monitor(const std::vector<Monitor>& monitors, Anchor point);
Anchor bar_placement(Anchor point, const Monitor& m);

// The computed window rectangle and flags, before they are applied.
struct Geometry {
  WindowRect rect;
  Placement placement;
};
// default_area is the first screen's work area and default_scale the primary
// monitor's scale, used when the anchor is absent or outside the nearest monitor.
Geometry compute_geometry(bool hidden, std::optional<Anchor> anchor, const std::vector<Monitor>& monitors,
                          const Monitor& default_area);

std::vector<Monitor> bar_monitors(webshell::App& app);
// Places the window, publishes bar_window_rect, answers flip and subleft.
Placement bar_geometry(webshell::App& app, bool hidden, std::optional<Anchor> anchor);
// Native window settings of the bar: on top, on every workspace, no taskbar entry.
void bar_window_setup(webshell::App& app);

// rect in CSS pixels relative to the window.
bool cursor_over(webshell::App& app, const BarRect& rect);
// The same for a pointer position read already (one read serves a whole tick).
bool cursor_over(webshell::App& app, const BarRect& rect, const std::optional<webshell::PointF>& cursor);

// The offset from the cursor to the anchor, taken at the start of a drag.
Anchor drag_offset(const WindowRect& window, double scale, bool flip, Anchor cursor);
struct DragMove {
  Anchor anchor;
  Placement placement;
};
// One move of a drag; none when there is no monitor.
std::optional<DragMove> drag_move(webshell::App& app, Anchor cursor, Anchor offset);

}  // namespace bar
