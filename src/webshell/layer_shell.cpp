/*
 * Drives one GTK window as a layer-shell surface: make_overlay_layer gives it the role and its
 * anchors, and place_layer then moves it by rewriting the left and bottom margins.
 */
#include "webshell/layer_shell.h"

#include <gtk-layer-shell/gtk-layer-shell.h>

#include <algorithm>
#include <cstdlib>

namespace webshell {

bool layer_shell_supported() { return gtk_layer_is_supported(); }

void make_overlay_layer(GtkWindow* window, const char* name) {
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, name);
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, TRUE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
  gtk_layer_set_exclusive_zone(window, 0);
}

namespace {

// Adds the horizontal and vertical gaps, each 0 inside the rectangle: with r.x = 0 and r.width =
// 1920, x = 2000 gives dx = 80.
int distance(const GdkRectangle& r, int x, int y) {
  int dx = std::max({0, r.x - x, x - (r.x + r.width)});
  int dy = std::max({0, r.y - y, y - (r.y + r.height)});
  return dx + dy;
}

}  // namespace

void place_layer(GtkWindow* window, int x, int y, int height) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GdkMonitor* best = nullptr;
  GdkRectangle area{};
  int best_d = 0;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    // Measured from the bottom-left corner, the one that is anchored. On a tie the earlier monitor
    // stays.
    int d = distance(g, x, y + height);
    if (!best || d < best_d) best = m, area = g, best_d = d;
  }
  if (!best) return;
  gtk_layer_set_monitor(window, best);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, std::max(0, x - area.x));
  // With area.y = 0, area.height = 1080, y = 1000 and height = 50 the margin is 30.
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM, std::max(0, area.y + area.height - (y + height)));
}

}  // namespace webshell
