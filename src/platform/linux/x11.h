#pragma once
// Small helpers over Xlib shared by the X11 services: a connection that closes
// itself, atoms, window properties, and errors kept per connection instead of
// ending the process.

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::linux_desktop {

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A new connection to the display named by "DISPLAY"; errors on it are recorded
// (see last_error_code) instead of reaching the default handler, which exits.
[[nodiscard]] base::Result<DisplayPtr> open_display();

// Syncs and answers the first error code seen on the connection since the last
// call (0 when none), then forgets it.
int take_error(Display* display);

Atom atom(Display* display, const char* name);
std::string atom_name(Display* display, Atom value);

struct Property {
  Atom type = None;
  int format = 0;  // 8, 16 or 32
  std::vector<unsigned char> data;  // format 32 items are longs, as Xlib hands them
  std::size_t items = 0;
};
// Reads the whole property (none when it is missing or the window is gone).
std::optional<Property> get_property(Display* display, Window window, Atom property, Atom type = AnyPropertyType,
                                     bool remove = false);
std::optional<unsigned long> cardinal_property(Display* display, Window window, const char* name);
// _NET_WM_NAME (UTF-8), else WM_NAME.
std::optional<std::string> window_title(Display* display, Window window);

// The executable name of a process: the base name of /proc/<pid>/exe, else its comm.
std::optional<std::string> process_name(std::int64_t pid);

// Physical pixels per point: "GDK_SCALE", else the Xft.dpi resource over 96.
double display_scale(Display* display);

// The window the window manager calls active, else the one with the input focus.
Window active_window(Display* display);

}  // namespace platform::linux_desktop
