#pragma once
// The app framework: windows with webviews that show the embedded pages on
// "orvel://", the page-to-core command bridge, the tray, and the main loop.
// Everything above this layer talks to App; GtkApp runs it for real, FakeApp
// records it for tests.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace webshell {

// Which named commands a window may call. A pattern is an exact name, a prefix
// ending in "*" ("bar_*"), or "*" alone. Deny wins over allow.
struct AccessList {
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  bool permits(std::string_view command) const;
};

struct WindowOptions {
  std::string label;
  std::string url;  // a page of the embedded ui/, such as "bar.html?desk=1"
  std::string title;
  int width = 800;  // logical pixels
  int height = 600;
  std::optional<int> min_width, min_height;
  bool visible = true;
  bool decorations = true;
  // No native title bar: the page draws its own; the edges still resize.
  bool overlay_title_bar = false;
  bool transparent = false;
  bool always_on_top = false;
  bool resizable = true;
  bool shadow = true;
  bool focused = true;    // takes the focus when first shown
  bool can_focus = true;  // may take the keyboard focus at all (the bar never does)
  bool center = false;
  bool skip_taskbar = false;
  bool all_workspaces = false;  // shown on every workspace
  // Floats over the desktop: a window type that window managers neither frame,
  // list nor focus, and that compositors draw without a shadow.
  bool overlay = false;
  // The named commands the window's pages may call.
  AccessList commands;
  // The page also gets startDragging/toggleMaximize (the hub's title bar).
  bool framework_commands = false;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};
struct PointF {
  double x = 0;
  double y = 0;
  bool operator==(const PointF&) const = default;
};
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// A rectangle in a window's logical pixels (CSS pixels of its page).
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// A rectangle with corners rounded to a radius, in a window's logical pixels.
struct RoundRect {
  Rect rect;
  int radius = 0;
  bool operator==(const RoundRect&) const = default;
};

// What a page draws as a union of rounded rectangles (a pill, a menu beside it),
// in a window's logical pixels. Empty ones are left out: no part, nothing drawn.
struct Outline {
  std::vector<RoundRect> parts;

  Outline() = default;
  // Implicit: one rounded rectangle is an outline.
  Outline(RoundRect part) : Outline(std::vector<RoundRect>{part}) {}
  explicit Outline(std::vector<RoundRect> all);
  // The smallest rectangle that holds every part; none without parts.
  std::optional<Rect> bounds() const;
  bool operator==(const Outline&) const = default;
};

// A monitor in device pixels, global desktop space, origin top left.
struct Monitor {
  double scale = 1.0;
  int x = 0, y = 0, width = 0, height = 0;                      // the whole screen
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;  // minus panels
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// One answer to one page call: ok with a value, or a failure value (a string or
// an object). The first answer wins; later ones are dropped. A call dropped
// without an answer answers "no answer" so the page's promise never hangs.
class Responder {
 public:
  using Sink = std::function<void(bool ok, base::Json value)>;
  Responder() = default;
  explicit Responder(Sink sink);

  void ok(base::Json value) const;
  void fail(base::Json value) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A page's call of window.webshell.invoke(command, args).
struct Invoke {
  std::string window;  // the calling window's label
  std::string command;
  base::Json args = base::Json::object();
  Responder respond;
};

// What a command handler is given of the call beside its arguments.
class App;
struct CommandContext {
  App* app = nullptr;       // null in tests that need no windows
  std::string_view window;  // the calling window's label
};

// Answers true when it knows the command (it has answered or will answer);
// false makes the framework answer "command {} not found".
using CommandHandler = std::function<bool(Invoke)>;

std::string command_not_found_text(std::string_view command);

// What every backend does with a page call: refuse a command outside the
// window's list, hand the rest to the handler, answer an unknown name itself.
void route_invoke(const AccessList& access, const CommandHandler& handler, Invoke call);

enum class TrayItemKind { Plain, Check };
struct TrayItem {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  TrayItemKind kind = TrayItemKind::Plain;
  bool checked = false;  // the check mark of a check item
  bool operator==(const TrayItem&) const = default;
};

// What happened to the tray icon itself (not its menu).
enum class TrayIconKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };
struct TrayIconEvent {
  TrayIconKind kind = TrayIconKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
  bool operator==(const TrayIconEvent&) const = default;
};

struct TrayOptions {
  std::string id = "main";
  std::vector<std::uint8_t> icon_png;
  std::string tooltip;
  std::vector<TrayItem> menu;
  // Where the host lets the program choose, a left click goes to on_icon
  // instead of opening the menu.
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
  // The host is about to show the menu: the moment to bring its marks up to date.
  std::function<void()> on_menu_shown;
};

// The application's run events. Reopen: the person started the program again
// while it runs.
enum class RunEventKind { Reopen, ExitRequested };
struct RunEvent {
  RunEventKind kind = RunEventKind::Reopen;
  bool has_visible_windows = false;  // Reopen: whether a window was shown
  bool operator==(const RunEvent&) const = default;
};
using RunEventHandler = std::function<void(const RunEvent&)>;

class App {
 public:
  virtual ~App() = default;

  // Windows. Every operation may be called from any thread; the GTK backend
  // carries it to the main thread and waits for it.
  [[nodiscard]] virtual base::Result<void> create_window(const WindowOptions& options) = 0;
  virtual bool has_window(std::string_view label) = 0;
  // How many times the window's page has finished loading. A page loaded again
  // (after its web process ended) holds nothing that earlier scripts gave it.
  virtual std::uint64_t page_loads(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> show(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> hide(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> focus(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> minimize(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> unminimize(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> maximize(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> unmaximize(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<bool> is_maximized(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<bool> is_visible(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> set_always_on_top(std::string_view label, bool on) = 0;
  // Shown on every workspace (sticky).
  [[nodiscard]] virtual base::Result<void> set_all_workspaces(std::string_view label, bool on) = 0;
  // Click-through: the window lets every mouse event pass to what lies below.
  [[nodiscard]] virtual base::Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  // Only this part of the window is drawn and takes clicks (a transparent window
  // without a compositor would otherwise cover the screen); none: all of it.
  [[nodiscard]] virtual base::Result<void> set_shape(std::string_view label, std::optional<Rect> shape) = 0;
  // The outline of what the page draws, where it is known: the shape given by
  // set_shape narrows to it, and only it takes clicks. None: set_shape alone.
  [[nodiscard]] virtual base::Result<void> set_outline(std::string_view label, std::optional<Outline> outline) = 0;
  // Whether a compositor draws transparent windows over what lies below.
  virtual bool composited() = 0;
  // Sizes and positions in device pixels.
  [[nodiscard]] virtual base::Result<void> set_size(std::string_view label, Size size) = 0;
  [[nodiscard]] virtual base::Result<void> set_position(std::string_view label, Point position) = 0;
  [[nodiscard]] virtual base::Result<Point> position(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<Size> size(std::string_view label) = 0;
  // Logical size, as the window options give it.
  [[nodiscard]] virtual base::Result<void> set_logical_size(std::string_view label, Size size) = 0;
  [[nodiscard]] virtual base::Result<double> scale_factor(std::string_view label) = 0;
  // Runs script in the window's page; fire and forget.
  [[nodiscard]] virtual base::Result<void> eval(std::string_view label, std::string script) = 0;

  // The desktop.
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::optional<PointF> cursor_position() = 0;  // device pixels
  // Calls wake once, from any thread, when the pointer next moves (at once when it
  // moved since the last cursor_position). False where the desktop does not tell:
  // the caller then keeps reading the pointer itself.
  virtual bool wake_on_pointer_motion(std::function<void()> wake) = 0;

  // The tray icon; replaces an earlier one.
  [[nodiscard]] virtual base::Result<void> set_tray(TrayOptions options) = 0;
  // Replaces only the menu of the tray icon with this id; fails when there is none.
  [[nodiscard]] virtual base::Result<void> set_tray_menu(std::string_view id, std::vector<TrayItem> items) = 0;

  // The handler of run events; they arrive on the main thread.
  virtual void set_run_event_handler(RunEventHandler handler) = 0;
  // Hands a run event to the handler on the main thread, without waiting
  // (a reopen request from another start arrives on a listener thread).
  virtual void post_run_event(RunEvent event) = 0;

  // The one command handler for every page call.
  virtual void set_command_handler(CommandHandler handler) = 0;

  // Main-thread work: inline when already on the main thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Waits for fn on the main thread; fails when the loop has ended.
  [[nodiscard]] virtual base::Result<void> run_on_main_sync(std::function<void()> fn) = 0;
  // The pool for async commands.
  virtual void spawn_task(std::function<void()> fn) = 0;
  // The pool for work that blocks (an upload, a rewrite request): it holds
  // none of the async commands' workers while it waits.
  virtual void spawn_blocking(std::function<void()> fn) = 0;

  // Runs the main loop on the calling thread until exit(); answers the code.
  virtual int run() = 0;
  // Ends the main loop; run() then returns the code.
  virtual void exit(int code) = 0;
};

}  // namespace webshell
