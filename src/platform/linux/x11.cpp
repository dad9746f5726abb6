/*
 * Wraps Xlib connections, properties and window lookups, together with process names and the
 * display scale. Xlib has one error handler per process, so open_display installs a shared one and
 * enters its connection in a book; the handler files errors there, take_error collects them, and
 * DisplayCloser removes the entry. The property helpers build on get_property, and active_window
 * on cardinal_property.
 */
#include "platform/linux/x11.h"

#include <X11/Xatom.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace platform::linux_desktop {
namespace {

// Errors of the connections opened here, by connection. Other connections (the
// GUI toolkit's) keep whatever handler was installed before.
struct ErrorBook {
  std::mutex mutex;
  // Presence of a key marks the connection as one opened here; the value 0 means no error since
  // the last take_error.
  std::map<Display*, int> first_error;
  XErrorHandler previous = nullptr;
};

// Never destroyed: connections held by other statics close after it would be.
ErrorBook& book() {
  static auto* b = new ErrorBook;
  return *b;
}

int record_error(Display* display, XErrorEvent* event) {
  auto& b = book();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(b.mutex);
    auto it = b.first_error.find(display);
    if (it != b.first_error.end()) {
      // Only the first error is kept, since later ones are often consequences of it.
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
    // Copied out so that the foreign handler runs after the mutex is released.
    previous = b.previous;
  }
  return previous ? previous(display, event) : 0;
}

void install_handler() {
  static std::once_flag once;
  // Installing twice would make record_error its own predecessor, and an error on a foreign
  // connection would then recurse without end.
  std::call_once(once, [] {
    XInitThreads();
    book().previous = XSetErrorHandler(&record_error);
  });
}

std::string fmt_proc_path(std::int64_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (!display) return;
  // Closing flushes outstanding requests and can still raise errors, so the book entry must last
  // until the close is done.
  XCloseDisplay(display);
  auto& b = book();
  std::lock_guard lock(b.mutex);
  b.first_error.erase(display);
}

base::Result<DisplayPtr> open_display() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return base::fail("no X11 display (DISPLAY is not set)");
  install_handler();
  Display* display = XOpenDisplay(name);
  if (!display) return base::fail("cannot open the X11 display {}", name);
  {
    std::lock_guard lock(book().mutex);
    book().first_error[display] = 0;
  }
  return DisplayPtr(display);
}

int take_error(Display* display) {
  // Xlib reports errors asynchronously; the sync brings in those of all earlier requests. It has
  // to come before the lock, because record_error takes the same mutex on this thread.
  XSync(display, False);
  std::lock_guard lock(book().mutex);
  auto it = book().first_error.find(display);
  if (it == book().first_error.end()) return 0;
  int code = it->second;
  it->second = 0;
  return code;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::string atom_name(Display* display, Atom value) {
  if (value == None) return {};
  char* name = XGetAtomName(display, value);
  if (!name) return {};
  std::string out(name);
  XFree(name);
  return out;
}

std::optional<Property> get_property(Display* display, Window window, Atom property, Atom type, bool remove) {
  Property out;
  long offset = 0;
  while (true) {
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Read in pieces of 1 MiB (the length is counted in 32-bit units).
    int status = XGetWindowProperty(display, window, property, offset, 1 << 18, False, type, &actual_type, &format,
                                    &count, &after, &data);
    if (status != Success || actual_type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    // Xlib hands out format 32 items as longs, 8 bytes each on 64-bit Linux, so the size in memory
    // differs from the size on the wire.
    std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    out.type = actual_type;
    out.format = format;
    out.data.insert(out.data.end(), data, data + count * unit);
    out.items += count;
    XFree(data);
    if (after == 0) break;
    // The offset counts 32-bit units on the wire, whatever the item size in memory. A full piece
    // of format 8 has 1048576 items, and 1048576 * 1 / 4 moves on by 262144, the length requested.
    offset += static_cast<long>(count * (format / 8) / 4);
  }
  // Deleted only after the last piece; removing it earlier would lose the rest.
  if (remove) XDeleteProperty(display, window, property);
  return out;
}

std::optional<unsigned long> cardinal_property(Display* display, Window window, const char* name) {
  auto prop = get_property(display, window, atom(display, name), AnyPropertyType);
  // The format check makes the cast below valid, as only format 32 data is stored as longs.
  if (!prop || prop->format != 32 || prop->items < 1) return std::nullopt;
  return reinterpret_cast<const unsigned long*>(prop->data.data())[0];
}

std::optional<std::string> window_title(Display* display, Window window) {
  if (auto utf8 = get_property(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"))) {
    if (utf8->format == 8) return std::string(utf8->data.begin(), utf8->data.end());
  }
  auto plain = get_property(display, window, XA_WM_NAME, AnyPropertyType);
  if (!plain || plain->format != 8) return std::nullopt;
  return std::string(plain->data.begin(), plain->data.end());
}

std::optional<std::string> process_name(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code error;
  auto exe = std::filesystem::read_symlink(fmt_proc_path(pid, "exe"), error);
  if (!error && !exe.filename().empty()) {
    std::string name = exe.filename().string();
    // A replaced binary reads as "name (deleted)".
    if (auto cut = name.find(" (deleted)"); cut != std::string::npos) name.resize(cut);
    return name;
  }
  // The exe link cannot be read for many processes of other users, while comm usually can. The
  // kernel cuts comm to 15 characters, so it is the second choice.
  std::ifstream comm(fmt_proc_path(pid, "comm"));
  std::string name;
  if (std::getline(comm, name) && !name.empty()) return name;
  return std::nullopt;
}

double display_scale(Display* display) {
  if (const char* gdk = std::getenv("GDK_SCALE")) {
    // Text that is not a number reads as 0 and falls through to the X resources.
    int value = std::atoi(gdk);
    if (value >= 1) return value;
  }
  const char* resources = XResourceManagerString(display);
  if (!resources) return 1.0;
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(resources);
  if (!db) return 1.0;
  char* type = nullptr;
  XrmValue value{};
  double dpi = 0;
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) dpi = std::atof(value.addr);
  // The value points into the database, so it is converted to a number before this.
  XrmDestroyDatabase(db);
  // 144 dpi gives 1.5; anything below 96, including an absent or unreadable value, gives 1.
  return dpi >= 96 ? dpi / 96.0 : 1.0;
}

Window active_window(Display* display) {
  Window root = DefaultRootWindow(display);
  if (auto active = cardinal_property(display, root, "_NET_ACTIVE_WINDOW"); active && *active != None) {
    return static_cast<Window>(*active);
  }
  // No window manager: the focus window, raised to its top-level ancestor.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // Neither value is a real window that could be queried for its parent.
  if (focus == None || focus == PointerRoot) return None;
  Window current = focus;
  while (true) {
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, current, &root_return, &parent, &children, &count)) return None;
    if (children) XFree(children);
    // The top level is the window directly below the root. A parent of None means that the focus
    // is on the root itself, which is then returned.
    if (parent == root_return || parent == None) return current;
    current = parent;
  }
}

}  // namespace platform::linux_desktop
