#include "platform/linux/desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "base/unicode.h"
#include "platform/linux/atspi.h"
#include "platform/linux/desktop_entries.h"
#include "platform/linux/keymap.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/own_posts.h"
#include "platform/linux/x11.h"
#include "platform/terminals.h"

namespace platform::linux_desktop {
namespace {

// Flipped about the first monitor's height but kept on the X screen's origin,
// so that a place worked out from these (the bar's, in pixels from the top-left)
// lands on the same spot of the X screen when that monitor is not at 0,0.
Rect to_points(const PixelRect& r, const PixelRect& first, double scale) {
  // With a first monitor 1080 high and scale 2, a monitor of that height placed below it (y =
  // 1080) gets y = (1080 - 2160) / 2 = -540, and the first monitor itself gets 0.
  return {r.x / scale, (first.height - (r.y + r.height)) / scale, r.width / scale, r.height / scale};
}

// Rectangles that merely touch count as apart: for x ranges 0..1920 and 1920..3840, left and right
// are both 1920 and the result is none, not a rectangle of zero width.
std::optional<PixelRect> intersect(const PixelRect& a, const PixelRect& b) {
  double left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  double right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return std::nullopt;
  return PixelRect{left, top, right - left, bottom - top};
}

}  // namespace

// The front monitor is the reference for the flip, so the caller must put the primary one first.
// The output keeps the order of the input, and no monitors give no screens.
std::vector<Screen> screens_from_monitors(const std::vector<PixelRect>& monitors,
                                          const std::optional<PixelRect>& work_area, double scale) {
  std::vector<Screen> out;
  if (monitors.empty()) return out;
  // Written as a negation so that NaN falls back to 1.0 along with zero and negative values;
  // to_points divides by it.
  if (!(scale > 0)) scale = 1.0;
  const PixelRect& first = monitors.front();
  for (const auto& m : monitors) {
    PixelRect visible = m;
    // The work area can miss a monitor altogether, and that monitor then counts as fully visible.
    // A 1920x1080 monitor with a work area of 1920x1050 at y = 30 loses its top 30 pixels.
    if (work_area) visible = intersect(m, *work_area).value_or(m);
    out.push_back(Screen{to_points(m, first, scale), to_points(visible, first, scale), scale});
  }
  return out;
}

struct X11Desktop::Connection {
  std::mutex mutex;
  DisplayPtr display;
  bool xtest = false;
  bool xinput = false;
  // The modifiers pressed with a posted key, released with it.
  std::map<KeyCode, std::vector<KeyCode>> held_with;
  std::map<KeyCode, std::vector<KeyCode>> let_go_for;  // modifiers the person held, up around the key

  Display* d() { return display.get(); }
  Window root() { return DefaultRootWindow(display.get()); }

  // A missing property and a zero both mean the owner is unknown, so a window without a process id
  // cannot match a search by pid.
  std::optional<std::int64_t> pid_of(Window window) {
    auto pid = cardinal_property(d(), window, "_NET_WM_PID");
    if (!pid || *pid == 0) return std::nullopt;
    return static_cast<std::int64_t>(*pid);
  }

  // Gives the instance half of the class hint. Xlib allocates both strings, so the name is copied
  // before they are freed, and the half that is not returned is freed too.
  std::optional<std::string> class_name(Window window) {
    XClassHint hint{};
    if (!XGetClassHint(d(), window, &hint)) return std::nullopt;
    std::optional<std::string> name;
    if (hint.res_name) name = hint.res_name;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return name;
  }

  // The process name is preferred and the class hint fills in when there is none. A window of
  // unknown process is still reported, with pid 0. The name is lower-cased, which is also the form
  // front_terminal looks up.
  std::optional<RunningApp> frontmost() {
    Window window = active_window(d());
    if (window == None) return std::nullopt;
    RunningApp app;
    app.pid = pid_of(window).value_or(0);
    auto name = process_name(app.pid);
    if (!name) name = class_name(window);
    if (name) app.localized_name = base::to_lower(*name);
    // The window can close between these calls; the error this leaves is cleared here so that a
    // later check does not take it for its own.
    take_error(d());
    return app;
  }

  // The managed top-level windows, else the root's children.
  std::vector<Window> client_windows() {
    std::vector<Window> out;
    // Xlib hands over 32-bit property items as an array of long, eight bytes each on 64-bit
    // systems, hence the cast to unsigned long. A list that is present but empty is returned as it
    // is, without the fallback below.
    if (auto list = get_property(d(), root(), atom(d(), "_NET_CLIENT_LIST"), XA_WINDOW); list && list->format == 32) {
      const auto* ids = reinterpret_cast<const unsigned long*>(list->data.data());
      out.assign(ids, ids + list->items);
      return out;
    }
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d(), root(), &root_return, &parent, &children, &count) && children) {
      out.assign(children, children + count);
      XFree(children);
    }
    return out;
  }

  // The active window is tried first, so that a process with several windows yields the one in
  // use; otherwise the first match in list order wins.
  std::optional<Window> window_of(std::int64_t pid) {
    Window active = active_window(d());
    if (active != None && pid_of(active) == pid) return active;
    for (Window w : client_windows()) {
      if (pid_of(w) == pid) return w;
    }
    return std::nullopt;
  }

  bool has_window_manager() { return cardinal_property(d(), root(), "_NET_SUPPORTING_WM_CHECK").has_value(); }

  // True means that the request was sent, not that the window has the focus: a window manager
  // decides that later.
  bool activate(std::int64_t pid) {
    if (pid <= 0) return false;
    auto window = window_of(pid);
    if (!window) return false;
    // Without a window manager nobody would act on the message sent below, so the window is raised
    // and focused directly.
    if (!has_window_manager()) {
      XRaiseWindow(d(), *window);
      XSetInputFocus(d(), *window, RevertToParent, CurrentTime);
      take_error(d());
      return true;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = atom(d(), "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: the window manager does not refuse it as focus stealing
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = static_cast<long>(active_window(d()));
    // The message goes to the root window with the substructure masks because that is where a
    // window manager listens; the window meant is named inside the event.
    XSendEvent(d(), root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d());
    return true;
  }

  double scale() { return display_scale(d()); }

  // The primary monitor is moved to the front, as screens_from_monitors measures from the first
  // entry. The result is not empty: with no monitor reported, the whole X screen stands in as one.
  std::vector<PixelRect> monitors() {
    std::vector<PixelRect> out;
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(d(), root(), True, &count);
    for (int i = 0; list && i < count; ++i) {
      PixelRect r{double(list[i].x), double(list[i].y), double(list[i].width), double(list[i].height)};
      if (list[i].primary) {
        out.insert(out.begin(), r);
      } else {
        out.push_back(r);
      }
    }
    if (list) XRRFreeMonitors(list);
    if (out.empty()) {
      int screen = DefaultScreen(d());
      out.push_back({0, 0, double(DisplayWidth(d(), screen)), double(DisplayHeight(d(), screen))});
    }
    return out;
  }

  std::optional<PixelRect> work_area() {
    auto area = get_property(d(), root(), atom(d(), "_NET_WORKAREA"), XA_CARDINAL);
    if (!area || area->format != 32 || area->items < 4) return std::nullopt;
    const auto* v = reinterpret_cast<const unsigned long*>(area->data.data());
    std::size_t desktop = cardinal_property(d(), root(), "_NET_CURRENT_DESKTOP").value_or(0);
    // The property holds four numbers for each desktop, and some window managers give just one
    // set. On desktop 2 with 4 items, 2 * 4 + 4 = 12 exceeds 4, so the first set is used instead
    // of reading past the end.
    if (desktop * 4 + 4 > area->items) desktop = 0;
    const auto* r = v + desktop * 4;
    return PixelRect{double(r[0]), double(r[1]), double(r[2]), double(r[3])};
  }

  void fake_key(KeyCode code, bool down, std::int64_t user_data) {
    // Noted before the event is sent: the event tap looks the note up when the raw event arrives,
    // which can be at once and on another thread.
    note_own_post({code, false, down, user_data});
    XTestFakeKeyEvent(d(), code, down ? True : False, CurrentTime);
  }

  KeyCode keycode_for(unsigned long keysym) { return XKeysymToKeycode(d(), keysym); }

  std::optional<TerminalPaste> front_terminal() {
    auto front = frontmost();
    if (!front || !front->localized_name) return std::nullopt;
    return terminal_paste(*front->localized_name);
  }

  // Command stands for Ctrl here; most terminals take Ctrl+Shift for copy and paste.
  std::vector<KeyCode> modifiers_for(const KeyEvent& event, std::optional<TerminalPaste> terminal) {
    std::vector<unsigned long> syms;
    // Command and Control share one key, so an event carrying both still presses Ctrl once.
    if (has_any(event.flags, KeyFlags::Command | KeyFlags::Control)) syms.push_back(XK_Control_L);
    bool shift = has_any(event.flags, KeyFlags::Shift);
    // Command+V gives Ctrl and Shift in a terminal that pastes with Ctrl+Shift+V, and Ctrl alone
    // elsewhere. A Shift already in the event is kept in either case.
    if (!shift && is_command_copy_or_paste(event)) shift = terminal == TerminalPaste::CtrlShiftV;
    if (shift) syms.push_back(XK_Shift_L);
    if (has_any(event.flags, KeyFlags::Alternate)) syms.push_back(XK_Alt_L);
    std::vector<KeyCode> codes;
    for (auto sym : syms) {
      // A modifier that the keyboard layout has no key for is left out, and the rest are still
      // pressed.
      if (KeyCode code = keycode_for(sym)) codes.push_back(code);
    }
    return codes;
  }

  // The modifier keys down now.
  std::vector<KeyCode> held_modifiers() {
    char keys[32] = {};
    XQueryKeymap(d(), keys);
    std::vector<KeyCode> out;
    XModifierKeymap* map = XGetModifierMapping(d());
    if (!map) return out;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      KeyCode code = map->modifiermap[i];
      if (!code || !(keys[code / 8] & (1 << (code % 8))) || std::ranges::find(out, code) != out.end()) continue;
      // Lock keys are left as they are.
      KeySym sym = XkbKeycodeToKeysym(d(), code, 0, 0);
      if (sym == XK_Caps_Lock || sym == XK_Num_Lock || sym == XK_Scroll_Lock || sym == XK_Shift_Lock) continue;
      out.push_back(code);
    }
    XFreeModifiermap(map);
    return out;
  }

  static bool is_command_copy_or_paste(const KeyEvent& event) {
    return has_any(event.flags, KeyFlags::Command) && (event.key_code == Key::V || event.key_code == Key::C);
  }

  void post(const KeyEvent& event) {
    switch (event.type) {
      case KeyEventType::KeyDown:
      case KeyEventType::KeyUp: {
        auto sym = keysym_for_key(event.key_code);
        KeyCode code = sym ? keycode_for(*sym) : 0;
        if (!code) return;
        if (event.type == KeyEventType::KeyDown) {
          auto terminal = is_command_copy_or_paste(event) ? front_terminal() : std::nullopt;
          // There Ctrl+C interrupts the program and Ctrl+V types a control
          // character: their selection is already the primary one.
          if (terminal == TerminalPaste::ShiftInsertPrimary) return;
          auto mods = modifiers_for(event, terminal);
          // A modifier the person still holds (the hot key's Shift or Alt) is
          // let go around the key, so that it arrives as exactly its chord; one
          // of the chord's own that is down already stays as it is.
          std::vector<KeyCode> others;
          for (KeyCode held : held_modifiers()) {
            if (std::ranges::find(mods, held) == mods.end()) {
              others.push_back(held);
            } else {
              std::erase(mods, held);
            }
          }
          for (KeyCode m : others) fake_key(m, false, event.user_data);
          for (KeyCode m : mods) fake_key(m, true, event.user_data);
          fake_key(code, true, event.user_data);
          held_with[code] = std::move(mods);
          let_go_for[code] = std::move(others);
        } else {
          if (is_command_copy_or_paste(event) && !held_with.count(code)) return;  // its press was not posted
          fake_key(code, false, event.user_data);
          auto mods = std::move(held_with[code]);
          held_with.erase(code);
          for (auto it = mods.rbegin(); it != mods.rend(); ++it) fake_key(*it, false, event.user_data);
          // Held again, as the person still holds them.
          for (KeyCode m : let_go_for[code]) fake_key(m, true, event.user_data);
          let_go_for.erase(code);
        }
        break;
      }
      case KeyEventType::FlagsChanged: {
        auto sym = keysym_for_key(event.key_code);
        KeyCode code = sym ? keycode_for(*sym) : 0;
        KeyFlags mask = modifier_flag(event.key_code);
        if (!code || mask == KeyFlags::NoFlags) return;
        fake_key(code, has_any(event.flags, mask), event.user_data);
        break;
      }
      case KeyEventType::OtherMouseDown:
      case KeyEventType::OtherMouseUp: {
        // macOS numbers the side buttons 3 and 4; X11 8 and 9.
        if (event.button != 3 && event.button != 4) return;
        auto button = static_cast<unsigned int>(event.button + 5);
        bool down = event.type == KeyEventType::OtherMouseDown;
        note_own_post({button, true, down, event.user_data});
        XTestFakeButtonEvent(d(), button, down ? True : False, CurrentTime);
        break;
      }
    }
    XFlush(d());
  }
};

// A missing XTest or XInput does not fail the opening. It leaves its flag false, and the
// permission methods report that, while windows and screens still work.
base::Result<std::shared_ptr<X11Desktop>> X11Desktop::open() {
  auto x = std::make_unique<Connection>();
  x->display = TRY(open_display());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  x->xtest = XTestQueryExtension(x->d(), &event_base, &error_base, &major, &minor);
  int opcode = 0;
  if (XQueryExtension(x->d(), "XInputExtension", &opcode, &event_base, &error_base)) {
    int xi_major = 2, xi_minor = 2;
    x->xinput = XIQueryVersion(x->d(), &xi_major, &xi_minor) == Success;
  }
  return std::shared_ptr<X11Desktop>(new X11Desktop(std::move(x)));
}

X11Desktop::X11Desktop(std::unique_ptr<Connection> connection) : x_(std::move(connection)) {}
// Defined here because destroying the unique_ptr needs the full Connection type, which the header
// just declares.
X11Desktop::~X11Desktop() = default;

std::optional<RunningApp> X11Desktop::frontmost_application() {
  std::lock_guard lock(x_->mutex);
  return x_->frontmost();
}

bool X11Desktop::activate(std::int64_t pid) {
  std::lock_guard lock(x_->mutex);
  return x_->activate(pid);
}

base::Result<void> X11Desktop::open(const std::string& target) { return open_with_desktop(target); }

std::vector<Screen> X11Desktop::screens() {
  std::lock_guard lock(x_->mutex);
  return screens_from_monitors(x_->monitors(), x_->work_area(), x_->scale());
}

// Pixels from the top-left divided by the scale, so (300, 200) at scale 2 is (150, 100). Unlike
// the screens, y is not flipped and grows downwards.
std::optional<Point> X11Desktop::pointer_location() {
  std::lock_guard lock(x_->mutex);
  Window root_return = None, child = None;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(x_->d(), x_->root(), &root_return, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  double s = x_->scale();
  return Point{rx / s, ry / s};
}

bool X11Desktop::accessibility_trusted() { return accessibility_bus_reachable(); }

std::optional<std::string> X11Desktop::desktop_name(std::string_view key) { return desktop_entry_name(key); }

bool X11Desktop::accessibility_enabled() { return accessibility_bus_enabled() == true; }
bool X11Desktop::can_enable_accessibility() { return accessibility_bus_enabled().has_value(); }
bool X11Desktop::enable_accessibility() { return enable_accessibility_bus(); }

// Read without the lock: both flags are set in open, before the object is handed out, and stay as
// they are.
bool X11Desktop::listen_event_access() { return x_->xinput && x_->xtest; }

bool X11Desktop::request_listen_event_access() {
  // Nothing to ask the person for on X11: the session grants it or never will.
  return listen_event_access();
}

bool X11Desktop::request_post_event_access() { return x_->xtest; }

std::optional<std::int64_t> X11Desktop::microphone_authorization() {
  // The desktop has no microphone permission of its own.
  return static_cast<std::int64_t>(MicAuthorization::Authorized);
}

// Without XTest the event is dropped without a word; request_post_event_access tells the caller
// beforehand.
void X11Desktop::post(const KeyEvent& event) {
  std::lock_guard lock(x_->mutex);
  if (x_->xtest) x_->post(event);
}

bool X11Desktop::keys_reach_focus() {
  std::lock_guard lock(x_->mutex);
  // A grab of our own that succeeds means no one else holds the keyboard.
  int status = XGrabKeyboard(x_->d(), x_->root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  // The test grab is given back at once, since it would itself keep keys from the focused window.
  if (status == GrabSuccess) XUngrabKeyboard(x_->d(), CurrentTime);
  XFlush(x_->d());
  take_error(x_->d());
  // Other failures say nothing about another holder of the keyboard, so they count as reachable.
  return status != AlreadyGrabbed && status != GrabFrozen;
}

std::optional<std::string> X11Desktop::window_title_of(std::int64_t pid) {
  std::lock_guard lock(x_->mutex);
  auto window = x_->window_of(pid);
  if (!window) return std::nullopt;
  auto title = window_title(x_->d(), *window);
  take_error(x_->d());
  return title;
}

double X11Desktop::scale() {
  std::lock_guard lock(x_->mutex);
  return x_->scale();
}

}  // namespace platform::linux_desktop
