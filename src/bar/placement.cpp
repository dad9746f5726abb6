#include "bar/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop/desktop.h"
#include "webshell/app.h"

namespace bar {

std::int32_t round_i32(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  // The limits are compared as doubles, because converting an out-of-range double to an integer is
  // undefined.
  if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

namespace {

// Horizontal plus vertical gap to the work area, 0 inside it and on its edges. With left 0 and
// right 1920, x = 2000 gives 80. The sums are 64-bit so far-apart coordinates cannot overflow.
std::int64_t distance(const Monitor& m, Anchor p) {
  std::int64_t x = p.first, y = p.second;
  std::int64_t dx = std::max<std::int64_t>({0, m.left - x, x - m.right});
  std::int64_t dy = std::max<std::int64_t>({0, m.top - y, y - m.bottom});
  return dx + dy;
}

}  // namespace

std::optional<Monitor> nearest_monitor(const std::vector<Monitor>& monitors, Anchor point) {
  std::optional<Monitor> best;
  std::int64_t best_d = 0;
  for (const auto& m : monitors) {
    std::int64_t d = distance(m, point);
    // The strict comparison keeps the earlier monitor on a tie.
    if (!best || d < best_d) {
      best = m;
      best_d = d;
    }
  }
  return best;
}

Anchor bar_placement(Anchor point, const Monitor& m) {
  std::int32_t mx = round_i32(200 * m.scale);
  // A monitor no wider than both side margins leaves no range to clamp into, so the anchor goes to
  // its centre.
  std::int32_t x = std::int64_t(m.right) - m.left > 2 * std::int64_t(mx)
                       ? std::clamp(point.first, m.left + mx, m.right - mx)
                       : static_cast<std::int32_t>((std::int64_t(m.left) + m.right) / 2);
  std::int32_t my = round_i32(14 * m.scale);
  std::int32_t lo = m.top + my;
  // std::clamp needs lo <= hi; on a very low work area the top margin wins.
  std::int32_t hi = std::max(m.bottom - my, lo);
  return {x, std::clamp(point.second, lo, hi)};
}

Geometry compute_geometry(bool hidden, std::optional<Anchor> anchor, const std::vector<Monitor>& monitors,
                          const Monitor& default_area) {
  std::optional<Monitor> custom;
  Anchor point{};
  if (anchor) {
    auto m = nearest_monitor(monitors, *anchor);
    // An anchor that lies on no work area, for instance after a screen was removed, is not pulled
    // to the nearest one: the default place is used.
    if (m && distance(*m, *anchor) == 0) {
      custom = m;
      point = bar_placement(*anchor, *m);
    }
  }
  double s = custom ? custom->scale : default_area.scale;
  std::int32_t w = round_i32(660 * s), h = round_i32(300 * s);
  Geometry g;
  g.rect.width = w;
  g.rect.height = h;
  if (hidden) {
    g.rect.x = -20000;
    g.rect.y = -20000;
    return g;
  }
  if (custom) {
    std::int32_t v = round_i32(14 * s);
    // The window reaches one height up from near the anchor, so with less room than that above it
    // hangs downwards instead. At scale 1 on a 1920 by 1080 area, anchor (960, 1066) is not
    // flipped and gives x = 960 - 330 = 630 and y = 1066 + 14 - 300 = 780, ending exactly at the
    // bottom edge.
    g.placement.flip = point.second - custom->top < h;
    g.placement.subleft = custom->right - point.first < round_i32(320 * s);
    g.rect.x = point.first - w / 2;
    g.rect.y = g.placement.flip ? point.second - v : point.second + v - h;
    return g;
  }
  const Monitor& a = default_area;
  g.rect.x = a.left + (a.right - a.left - w) / 2;
  g.rect.y = a.bottom - h;
  return g;
}

std::vector<Monitor> bar_monitors(webshell::App& app) {
  std::vector<Monitor> out;
  for (const auto& m : app.monitors()) {
    out.push_back({m.scale, m.work_x, m.work_y, m.work_x + m.work_width, m.work_y + m.work_height});
  }
  return out;
}

Placement bar_geometry(webshell::App& app, bool hidden, std::optional<Anchor> anchor) {
  auto work = desktop::screen_visible_rect();
  auto primary = app.primary_monitor();
  Monitor fallback{primary ? primary->scale : 1.0, work.left, work.top, work.right, work.bottom};
  Geometry g = compute_geometry(hidden, anchor, anchor ? bar_monitors(app) : std::vector<Monitor>{}, fallback);
  (void)app.set_size(kBarLabel, {g.rect.width, g.rect.height});
  (void)app.set_position(kBarLabel, {g.rect.x, g.rect.y});
  set_bar_window_rect(g.rect);
  return g.placement;
}

void bar_window_setup(webshell::App& app) {
  (void)app.set_always_on_top(kBarLabel, true);
  (void)app.set_all_workspaces(kBarLabel, true);
}

bool cursor_over(webshell::App& app, const BarRect& r) { return cursor_over(app, r, app.cursor_position()); }

bool cursor_over(webshell::App& app, const BarRect& r, const std::optional<webshell::PointF>& cursor) {
  auto pos = app.position(kBarLabel);
  if (!cursor || !pos) return false;
  double s = app.scale_factor(kBarLabel).value_or(1.0);
  double cx = (cursor->x - pos->x) / s;
  double cy = (cursor->y - pos->y) / s;
  return r.x <= cx && cx <= r.x + r.w && r.y <= cy && cy <= r.y + r.h;
}

// The inverse of the anchored case in compute_geometry: the window at (630, 780), 660 by 300,
// gives back anchor (960, 1066). A cursor at (950, 1060) then yields the offset (10, 6).
Anchor drag_offset(const WindowRect& w, double scale, bool flip, Anchor cursor) {
  std::int32_t v = round_i32(14 * scale);
  std::int64_t ax = std::int64_t(w.x) + w.width / 2;
  std::int64_t ay = flip ? std::int64_t(w.y) + v : std::int64_t(w.y) + w.height - v;
  return {static_cast<std::int32_t>(ax - cursor.first), static_cast<std::int32_t>(ay - cursor.second)};
}

std::optional<DragMove> drag_move(webshell::App& app, Anchor cursor, Anchor offset) {
  Anchor p{cursor.first + offset.first, cursor.second + offset.second};
  auto m = nearest_monitor(bar_monitors(app), p);
  if (!m) return std::nullopt;
  Anchor anchor = bar_placement(p, *m);
  return DragMove{anchor, bar_geometry(app, false, anchor)};
}

}  // namespace bar
