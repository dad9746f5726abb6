#pragma once
// The bar as a layer-shell surface on the Wayland desktops that offer the
// protocol (wlroots, Plasma): above every window on every workspace, never
// given the keyboard, and placed through its margins on one output.

#include <gtk/gtk.h>

namespace webshell {

// Whether the compositor offers the layer shell; false on X11 and on GNOME.
bool layer_shell_supported();
// Before the window is first shown: an overlay layer surface anchored to the
// output's bottom-left corner, taking no keyboard and reserving no space.
void make_overlay_layer(GtkWindow* window, const char* name);
// Puts the surface's top-left corner at (x, y) in logical desktop pixels, on
// the output that holds that point (the nearest one when none does).
void place_layer(GtkWindow* window, int x, int y, int height);

}  // namespace webshell
