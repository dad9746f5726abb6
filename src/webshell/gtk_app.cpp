#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/process.h"
#include "webshell/assets.h"
#include "webshell/gtk.h"
#include "webshell/layer_shell.h"
#include "webshell/main_calls.h"
#include "webshell/message.h"
#include "webshell/task_pool.h"
#include "webshell/tray_gtk.h"

namespace webshell {

namespace {

constexpr std::string_view kScheme = "orvel";
constexpr std::string_view kOrigin = "orvel://app/";

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// The caret stops blinking once the desktop's blink time-out passed without a
// key or a click, as it does in GTK's own fields; WebKit follows only
// "gtk-cursor-blink", so that is turned off then and on again at the next
// input. A blinking caret keeps the web view drawing.
struct CaretRest {
  guint timer = 0;
  bool rested = false;
};
CaretRest& caret_rest() {
  static CaretRest rest;
  return rest;
}
// A caret already blinking keeps its timer until the view loses the focus:
// while a field has it, the view's focus goes away and comes back a moment
// later, which leaves the page's focus and selection as they were.
constexpr const char* kCaretFocused =
    "(function(){var a=document.activeElement;return !!a&&(a.tagName==='INPUT'||a.tagName==='TEXTAREA');})()";
gboolean caret_refocus(gpointer data) {
  auto* view = static_cast<GtkWidget*>(data);
  GtkWidget* top = gtk_widget_get_toplevel(view);
  if (caret_rest().rested && GTK_IS_WINDOW(top) && !gtk_window_get_focus(GTK_WINDOW(top))) gtk_widget_grab_focus(view);
  g_object_unref(view);
  return G_SOURCE_REMOVE;
}
void caret_checked(GObject* source, GAsyncResult* result, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(source);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
  if (!value) return;
  const bool field = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  g_object_unref(value);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!field || !caret_rest().rested || !GTK_IS_WINDOW(top) || !gtk_widget_has_focus(GTK_WIDGET(view))) return;
  gtk_window_set_focus(GTK_WINDOW(top), nullptr);
  g_timeout_add(100, caret_refocus, g_object_ref(view));
}
gboolean caret_anew(gpointer) {
  if (!caret_rest().rested) return G_SOURCE_REMOVE;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (!child || !WEBKIT_IS_WEB_VIEW(child) || !gtk_widget_get_mapped(child)) continue;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(child), kCaretFocused, -1, nullptr, nullptr, nullptr,
                                        caret_checked, nullptr);
  }
  g_list_free(windows);
  return G_SOURCE_REMOVE;
}
gboolean caret_rest_now(gpointer) {
  auto& r = caret_rest();
  r.timer = 0;
  r.rested = true;
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
  // The web process hears of the setting on its own channel: focus afresh once it has.
  g_timeout_add(500, caret_anew, nullptr);
  return G_SOURCE_REMOVE;
}
gboolean caret_wake(GtkWidget*, GdkEvent*, gpointer) {
  auto& r = caret_rest();
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return FALSE;
  if (r.rested) {
    r.rested = false;
    g_object_set(settings, "gtk-cursor-blink", TRUE, nullptr);
  }
  gboolean blink = TRUE;
  gint timeout = 10;
  g_object_get(settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-timeout", &timeout, nullptr);
  if (r.timer) g_source_remove(r.timer);
  r.timer = blink ? g_timeout_add_seconds(static_cast<guint>(std::max(timeout, 1)), caret_rest_now, nullptr) : 0;
  return FALSE;
}

std::string random_token() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

// The page-side bridge, injected into the top frame before any page script.
// Only calls that carry the page's token are answered.
std::string bridge_script(std::string_view token, std::string_view label, bool framework_commands) {
  return fmt::format(R"JS((function () {{
  'use strict';
  var token = '{0}';
  var next = 1;
  var pending = {{}};
  var post = window.webkit.messageHandlers.webshell;
  // The calls of one turn of the page's script go in one message, and the
  // answers given at once come back as its reply: each crossing wakes two
  // processes. Later answers come by __webshellAnswer.
  var queue = null;
  function flush() {{
    var q = queue;
    queue = null;
    post.postMessage(q.length === 1 ? q[0] : '[' + q.join(',') + ']').then(function (list) {{
      for (var i = 0; i < list.length; i++) settle(list[i][0], list[i][1]);
    }}, function () {{}});
  }}
  function send(kind, cmd, args) {{
    return new Promise(function (resolve, reject) {{
      var id = next++;
      var text = JSON.stringify({{ token: token, id: id, kind: kind, cmd: String(cmd), args: args === undefined ? {{}} : args }});
      pending[id] = [resolve, reject];
      if (!queue) {{
        queue = [];
        Promise.resolve().then(flush);
      }}
      queue.push(text);
    }});
  }}
  function settle(id, answer) {{
    if (!pending[id]) return;
    var p = pending[id];
    delete pending[id];
    if (answer.ok) p[0](answer.value); else p[1](answer.error);
  }}
  var api = {{ label: '{1}', invoke: function (cmd, args) {{ return send('invoke', cmd, args); }} }};
  if ({2}) {{
    api.startDragging = function () {{ return send('drag', '', {{}}); }};
    api.toggleMaximize = function () {{ return send('maximize', '', {{}}); }};
  }}
  Object.defineProperty(window, 'webshell', {{ value: Object.freeze(api), writable: false, configurable: false }});
  Object.defineProperty(window, '__webshellAnswer', {{
    value: function (t, id, answer) {{ if (t === token) settle(id, answer); }},
    writable: false, configurable: false
  }});
}})();)JS",
                     token, label, framework_commands ? "true" : "false");
}

bool is_own_address(std::string_view uri) { return uri.starts_with(kOrigin); }

// Path of an orvel://app/ address without query and fragment.
std::string_view address_path(std::string_view uri) {
  uri.remove_prefix(kOrigin.size());
  auto cut = uri.find_first_of("?#");
  return cut == std::string_view::npos ? uri : uri.substr(0, cut);
}

void open_outside(std::string_view uri) {
  if (!(uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:"))) return;
  if (auto r = base::spawn_detached({"xdg-open", std::string(uri)}); !r) {
    base::log_line(fmt::format("open link failed: {}", r.error()));
  }
}

// Blocking work gets a thread of its own up to this many at once, then waits.
constexpr unsigned kMostBlockingWorkers = 16;

// Scripts sent to a page that is still loading wait for it, up to this many.
constexpr std::size_t kMostWaitingScripts = 256;

struct ViewLink;

struct Window {
  WindowOptions options;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;  // none until attach_view
  ViewLink* link = nullptr;       // owned by the app's links_
  std::string token;
  bool ignore_cursor = false;
  std::optional<Rect> shape;
  std::optional<Outline> outline;
  // A hidden window's page loads when it is first shown or sent a script.
  std::string address;
  bool load_started = false;
  // A layer-shell surface: placed through its margins, and it answers the
  // pointer only from its own events.
  bool layer = false;
  Point placed_at;  // device pixels: where the page's top-left was last put (layer, viewport)
  // An X11 overlay is only as big as what its page draws (a compositor's shadow
  // then falls around the pill, not around the whole page): the page sits in a
  // layout that lets it reach past the window, view_at (logical pixels) being
  // the part the window shows.
  GtkWidget* fixed = nullptr;
  Point view_at;
  bool outline_given = false;  // until then the window stays one pixel
  // On XWayland beside a Wayland session's other windows (GNOME, which has no
  // layer shell): an X11 overlay that also hears the pointer only from its events.
  bool xwayland = false;
  bool own_pointer = false;  // a layer surface or an XWayland overlay
  bool loaded = false;
  std::vector<std::string> waiting_scripts;
  // Web processes that ended under this page lately, to stop reloading a page that keeps crashing.
  int recent_ends = 0;
  std::chrono::steady_clock::time_point first_recent_end{};
};

class GtkApp;

struct ViewLink {
  GtkApp* app;
  std::string label;
};

class GtkApp final : public App, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp() : main_thread_(std::this_thread::get_id()), pool_(4) {
    setup_context();
    GdkDisplay* display = gdk_display_get_default();
    if (display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display") {
      x11_display_name_ = gdk_display_get_name(display);
    }
    // Read on the main thread, kept for the bar thread; a compositor may come and go.
    if (GdkScreen* screen = gdk_screen_get_default()) {
      composited_ = gdk_screen_is_composited(screen);
      composited_handler_ = g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen* s, gpointer self) {
                                               auto* app = static_cast<GtkApp*>(self);
                                               app->composited_ = gdk_screen_is_composited(s);
                                               app->follow_compositor();
                                             }),
                                             this);
    }
  }
  ~GtkApp() override {
    if (composited_handler_) g_signal_handler_disconnect(gdk_screen_get_default(), composited_handler_);
    {
      std::lock_guard lock(pointer_mutex_);
      if (motion_watch_) g_source_remove(motion_watch_);
    }
    main_calls_.end();
    tray_.reset();
    if (context_) g_object_unref(context_);
  }

  base::Result<void> create_window(const WindowOptions& options) override {
    return on_main<void>([&]() -> base::Result<void> { return build_window(options); });
  }

  // Answered from what the main thread noted, so a caller that asks often (the
  // bar's tick) does not wake the main thread.
  bool has_window(std::string_view label) override {
    std::lock_guard lock(facts_mutex_);
    return labels_.contains(std::string(label));
  }
  std::uint64_t page_loads(std::string_view label) override {
    std::lock_guard lock(facts_mutex_);
    auto it = loads_.find(std::string(label));
    return it == loads_.end() ? 0 : it->second;
  }

  base::Result<void> show(std::string_view label) override {
    return with_window(label, [this](Window& w) {
      start_load(w);
      gtk_widget_show_all(GTK_WIDGET(w.window));
      gtk_window_deiconify(w.window);
      apply_input_shape(w);
    });
  }
  base::Result<void> hide(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
  }
  base::Result<void> focus(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_window_present(w.window); });
  }
  base::Result<void> minimize(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_window_iconify(w.window); });
  }
  base::Result<void> unminimize(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_window_deiconify(w.window); });
  }
  base::Result<void> maximize(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_window_maximize(w.window); });
  }
  base::Result<void> unmaximize(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_window_unmaximize(w.window); });
  }
  base::Result<bool> is_maximized(std::string_view label) override {
    bool out = false;
    TRY(with_window(label, [&](Window& w) { out = gtk_window_is_maximized(w.window); }));
    return out;
  }
  base::Result<bool> is_visible(std::string_view label) override {
    bool out = false;
    TRY(with_window(label, [&](Window& w) { out = gtk_widget_get_visible(GTK_WIDGET(w.window)); }));
    return out;
  }
  base::Result<void> set_always_on_top(std::string_view label, bool on) override {
    return with_window(label, [on](Window& w) { gtk_window_set_keep_above(w.window, on); });
  }
  base::Result<void> set_all_workspaces(std::string_view label, bool on) override {
    return with_window(label, [on](Window& w) {
      if (on) gtk_window_stick(w.window);
      else gtk_window_unstick(w.window);
    });
  }
  base::Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override {
    return with_window(label, [ignore](Window& w) {
      if (w.ignore_cursor == ignore) return;
      w.ignore_cursor = ignore;
      // A layer surface takes the clicks on what it draws either way.
      if (!w.own_pointer) apply_input_shape(w);
    });
  }
  base::Result<void> set_shape(std::string_view label, std::optional<Rect> shape) override {
    return with_window(label, [shape](Window& w) {
      w.shape = shape;
      apply_input_shape(w);
    });
  }
  base::Result<void> set_outline(std::string_view label, std::optional<Outline> outline) override {
    return with_window(label, [this, outline](Window& w) {
      w.outline = outline;
      w.outline_given = true;
      apply_viewport(w);
      apply_input_shape(w);
    });
  }
  bool composited() override { return composited_.load(); }
  base::Result<void> set_size(std::string_view label, Size size) override {
    return with_window(label, [this, size](Window& w) {
      int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
      int lw = std::max(1, size.width / s), lh = std::max(1, size.height / s);
      if (w.fixed) {
        gtk_widget_set_size_request(GTK_WIDGET(w.view), lw, lh);
        apply_viewport(w);
        return;
      }
      if (!w.options.resizable) gtk_widget_set_size_request(GTK_WIDGET(w.window), lw, lh);
      gtk_window_resize(w.window, lw, lh);
    });
  }
  base::Result<void> set_position(std::string_view label, Point p) override {
    return with_window(label, [this, p](Window& w) {
      int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
      if (w.layer) {
        int width = 0, height = 0;
        gtk_window_get_size(w.window, &width, &height);
        w.placed_at = p;
        place_layer(w.window, p.x / s, p.y / s, height);
      } else if (w.fixed) {
        w.placed_at = p;
        apply_viewport(w);
      } else {
        gtk_window_move(w.window, p.x / s, p.y / s);
      }
      note_geometry(w);
    });
  }
  base::Result<Point> position(std::string_view label) override {
    {
      std::lock_guard lock(facts_mutex_);
      if (auto it = geometry_.find(std::string(label)); it != geometry_.end()) return it->second.position;
    }
    Point out;
    TRY(with_window(label, [&](Window& w) {
      int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
      gtk_window_get_position(w.window, &out.x, &out.y);
      out = {out.x * s, out.y * s};
    }));
    return out;
  }
  base::Result<Size> size(std::string_view label) override {
    Size out;
    TRY(with_window(label, [&](Window& w) {
      int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
      gtk_window_get_size(w.window, &out.width, &out.height);
      out = {out.width * s, out.height * s};
    }));
    return out;
  }
  base::Result<void> set_logical_size(std::string_view label, Size size) override {
    return with_window(label, [size](Window& w) {
      if (!w.options.resizable) gtk_widget_set_size_request(GTK_WIDGET(w.window), size.width, size.height);
      gtk_window_resize(w.window, size.width, size.height);
    });
  }
  base::Result<double> scale_factor(std::string_view label) override {
    {
      std::lock_guard lock(facts_mutex_);
      if (auto it = geometry_.find(std::string(label)); it != geometry_.end()) return it->second.scale;
    }
    double out = 1.0;
    TRY(with_window(label, [&](Window& w) { out = gtk_widget_get_scale_factor(GTK_WIDGET(w.window)); }));
    return out;
  }
  base::Result<void> eval(std::string_view label, std::string script) override {
    std::string name(label);
    if (!run_on_main_sync_needed()) return eval_now(name, script);
    // Fire and forget: no wait for the main thread.
    auto self = shared_from_this();
    run_on_main([self, name, script = std::move(script)] { (void)self->eval_now(name, script); });
    return {};
  }

  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    (void)run_on_main_sync([&] { out = read_monitors(); });
    return out;
  }
  std::optional<Monitor> primary_monitor() override {
    auto all = monitors();
    for (const auto& m : all) {
      if (m.primary) return m;
    }
    if (!all.empty()) return all.front();
    return std::nullopt;
  }
  bool wake_on_pointer_motion(std::function<void()> wake) override {
    {
      std::lock_guard lock(pointer_mutex_);
      Display* d = pointer_connection();
      if (!d || !pointer_motion_opcode_) return false;
      if (!pointer_moved_ && !motion_arrived(d)) {
        motion_wake_ = std::move(wake);
        // The main loop watches the connection only while someone waits, so a
        // moving pointer wakes it once per wait, not on every motion event.
        if (!motion_watch_)
          motion_watch_ = g_unix_fd_add(ConnectionNumber(d), G_IO_IN, &GtkApp::on_pointer_readable, this);
        return true;
      }
      pointer_moved_ = true;
    }
    wake();
    return true;
  }

  static gboolean on_pointer_readable(gint, GIOCondition condition, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    std::function<void()> wake;
    {
      std::lock_guard lock(self->pointer_mutex_);
      bool gone = (condition & (G_IO_HUP | G_IO_ERR)) != 0;
      if (!gone && !self->motion_arrived(self->pointer_display_.get())) return G_SOURCE_CONTINUE;
      self->pointer_moved_ = true;
      self->motion_watch_ = 0;
      // A broken connection tells nothing more: later waiters read the pointer themselves.
      if (gone) self->pointer_motion_opcode_.reset();
      wake = std::exchange(self->motion_wake_, nullptr);
    }
    if (wake) wake();
    return G_SOURCE_REMOVE;
  }

  std::optional<PointF> cursor_position() override {
    if (auto at = pointer_from_own_connection()) return at;
    if (x11_display_name_.empty()) {
      // Wayland tells a client of the pointer only over its own surfaces.
      std::lock_guard lock(pointer_mutex_);
      return surface_pointer_;
    }
    std::optional<PointF> out;
    (void)run_on_main_sync([&] {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return;
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      double s = display_scale();
      out = PointF{x * s, y * s};
    });
    return out;
  }

  base::Result<void> set_tray(TrayOptions options) override {
    return on_main<void>([&]() -> base::Result<void> { return build_tray(std::move(options)); });
  }

  base::Result<void> set_tray_menu(std::string_view id, std::vector<TrayItem> items) override {
    return on_main<void>([&]() -> base::Result<void> {
      if (!tray_ || !tray_->options() || tray_->options()->id != id) return base::fail("no tray icon {}", id);
      return tray_->set_menu(std::move(items));
    });
  }

  void set_run_event_handler(RunEventHandler handler) override {
    std::lock_guard lock(handler_mutex_);
    run_handler_ = std::move(handler);
  }

  void post_run_event(RunEvent event) override {
    std::weak_ptr<GtkApp> weak = weak_from_this();
    run_on_main([weak, event]() mutable {
      if (auto app = weak.lock()) app->deliver_run_event(event);
    });
  }

  void set_command_handler(CommandHandler handler) override {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
  }

  void run_on_main(std::function<void()> fn) override {
    if (std::this_thread::get_id() == main_thread_) {
      fn();
      return;
    }
    // Always queued: g_main_context_invoke would run the work right here, on this
    // thread, whenever the main thread is not inside the loop (before run(), after it).
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  base::Result<void> run_on_main_sync(std::function<void()> fn) override {
    if (!run_on_main_sync_needed()) {
      fn();
      return {};
    }
    return main_calls_.run_and_wait(std::move(fn),
                                    [this](std::function<void()> work) { run_on_main(std::move(work)); });
  }

  void spawn_task(std::function<void()> fn) override { pool_.spawn(std::move(fn)); }
  void spawn_blocking(std::function<void()> fn) override { blocking_.spawn(std::move(fn)); }

  int run() override {
    running_ = true;
    gtk_main();
    main_calls_.end();
    return exit_code_;
  }

  void exit(int code) override {
    exit_code_ = code;
    run_on_main([this] {
      if (!running_ || gtk_main_level() == 0) return;
      deliver_run_event({RunEventKind::ExitRequested});
      gtk_main_quit();
      // GLib may still dispatch what is queued before gtk_main returns.
      main_calls_.end();
    });
  }

  // Main thread: an X11 overlay's window over the part of the page its outline
  // holds (all of it without an outline), with the page kept where it was put.
  void apply_viewport(Window& w) {
    if (!w.fixed || !w.view) return;
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    int pw = 0, ph = 0;
    gtk_widget_get_size_request(GTK_WIDGET(w.view), &pw, &ph);
    Rect part{0, 0, std::max(1, pw), std::max(1, ph)};
    if (auto bounds = w.outline ? w.outline->bounds() : std::nullopt) part = *bounds;
    // A window that shrinks right after it is mapped leaves some compositors
    // (xcompmgr) drawing the shadow of its first size; one that draws nothing
    // stays one pixel, shaped away.
    if (!w.outline_given || (w.outline && w.outline->parts.empty())) part = {0, 0, 1, 1};
    w.view_at = {part.x, part.y};
    gtk_layout_move(GTK_LAYOUT(w.fixed), GTK_WIDGET(w.view), -part.x, -part.y);
    gtk_widget_set_size_request(GTK_WIDGET(w.window), part.width, part.height);
    gtk_window_resize(w.window, part.width, part.height);
    gtk_window_move(w.window, w.placed_at.x / s + part.x, w.placed_at.y / s + part.y);
  }

  // Main thread: the X11 display of a Wayland session, once; none without XWayland.
  GdkDisplay* xwayland_display() {
    if (xwayland_tried_) return xwayland_;
    xwayland_tried_ = true;
    const char* name = std::getenv("DISPLAY");
    if (name && *name) xwayland_ = gdk_display_open(name);
    if (xwayland_ && std::string_view(G_OBJECT_TYPE_NAME(xwayland_)) != "GdkX11Display") xwayland_ = nullptr;
    return xwayland_;
  }

  // Main thread: the pointer as an overlay's own events tell it, in device pixels.
  void surface_pointer(const std::string& label, GtkWidget* widget, GdkEvent* event) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    double x = 0, y = 0;
    bool at = gdk_event_get_coords(event, &x, &y);
    std::lock_guard lock(pointer_mutex_);
    if (event->type == GDK_LEAVE_NOTIFY) {
      // Through XWayland, a leave with the pointer still over the window comes of
      // its reshaping under a pointer that stays. A layer surface's leave carries
      // the last point inside it and always means the pointer went.
      int shown_w = gtk_widget_get_allocated_width(GTK_WIDGET(it->second.window));
      int shown_h = gtk_widget_get_allocated_height(GTK_WIDGET(it->second.window));
      double wx = x - it->second.view_at.x, wy = y - it->second.view_at.y;
      if (it->second.layer || !at || wx < 0 || wy < 0 || wx >= shown_w || wy >= shown_h) {
        surface_pointer_.reset();
        return;
      }
    }
    if (!at) return;
    int s = gtk_widget_get_scale_factor(widget);
    Point origin = it->second.placed_at;
    if (!it->second.layer && !it->second.fixed) {
      gtk_window_get_position(it->second.window, &origin.x, &origin.y);
      origin = {origin.x * s, origin.y * s};
    }
    surface_pointer_ = PointF{origin.x + x * s, origin.y + y * s};
  }

  // Called from the webview signal handlers, on the main thread.
  std::vector<BridgeAnswer> on_message(const std::string& label, const std::string& text);
  void on_one_message(const std::string& label, BridgeMessage msg, Responder respond);
  void on_scheme_request(WebKitURISchemeRequest* request);

 private:
  bool run_on_main_sync_needed() const { return std::this_thread::get_id() != main_thread_; }

  template <typename T>
  base::Result<T> on_main(const std::function<base::Result<T>()>& fn) {
    std::optional<base::Result<T>> out;
    TRY(run_on_main_sync([&] { out = fn(); }));
    return std::move(*out);
  }

  base::Result<void> with_window(std::string_view label, const std::function<void(Window&)>& fn) {
    return on_main<void>([&]() -> base::Result<void> {
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return base::fail("no window {}", label);
      fn(it->second);
      return {};
    });
  }

  // Rounded rectangles as rows of whole pixels.
  static cairo_region_t* round_region(const Outline& o) {
    cairo_region_t* region = cairo_region_create();
    for (const auto& [r, corner] : o.parts) {
      int radius = std::clamp(corner, 0, std::min(r.width, r.height) / 2);
      for (int row = 0; row < r.height; ++row) {
        // Distance of the row's centre from the corner circles' centres.
        double dy = std::max({0.0, radius - (row + 0.5), (row + 0.5) - (r.height - radius)});
        int inset =
            radius == 0
                ? 0
                : static_cast<int>(std::ceil(radius - std::sqrt(std::max(0.0, double(radius) * radius - dy * dy))));
        cairo_rectangle_int_t span{r.x + inset, r.y + row, r.width - 2 * inset, 1};
        if (span.width > 0) cairo_region_union_rectangle(region, &span);
      }
    }
    return region;
  }

  // The drawn part follows the shape (narrowed to the outline where there is
  // one, and none of it where the outline is empty); clicks reach the outline,
  // or the shape, unless they pass through.
  static void apply_input_shape(Window& w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (!gdk) return;
    // A layer surface that passed every click would never hear of the pointer.
    bool pass = w.ignore_cursor && !w.own_pointer;
    cairo_region_t* outline = w.outline ? round_region(*w.outline) : nullptr;
    cairo_region_t* shape = nullptr;
    bool nothing = w.outline && w.outline->parts.empty();
    if ((w.shape || nothing) && outline) {
      shape = cairo_region_copy(outline);
    } else if (w.shape) {
      cairo_rectangle_int_t r{w.shape->x, w.shape->y, w.shape->width, w.shape->height};
      shape = cairo_region_create_rectangle(&r);
    }
    // Page coordinates to the window's.
    if (outline) cairo_region_translate(outline, -w.view_at.x, -w.view_at.y);
    if (shape) cairo_region_translate(shape, -w.view_at.x, -w.view_at.y);
    gdk_window_shape_combine_region(gdk, shape, 0, 0);
    if (pass) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk, outline ? outline : shape, 0, 0);
    }
    // A Wayland surface takes a new input region at its next commit, which a
    // page that draws nothing new would never make.
    if (w.own_pointer) gdk_window_invalidate_rect(gdk, nullptr, FALSE);
    if (shape) cairo_region_destroy(shape);
    if (outline) cairo_region_destroy(outline);
  }

  // Without a compositing manager WebKit's accelerated drawing of a transparent
  // page shows as a black box: such pages are drawn without it then.
  void follow_compositor() {
    for (auto& [label, w] : windows_) {
      if (w.view && w.options.transparent) set_acceleration(w);
    }
  }
  // WebKit's accelerated drawing renders for the default display only, and
  // draws nothing of a page that its window shows only part of.
  void set_acceleration(Window& w) {
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    if (!accel_default_) accel_default_ = webkit_settings_get_hardware_acceleration_policy(settings);
    bool accelerated = composited_ && !w.xwayland && !w.fixed;
    auto policy = accelerated ? *accel_default_ : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    if (webkit_settings_get_hardware_acceleration_policy(settings) != policy) {
      webkit_settings_set_hardware_acceleration_policy(settings, policy);
    }
  }

  struct Geometry {
    Point position;  // device pixels
    double scale = 1.0;
  };

  // Main thread: keeps the window's position and scale for readers elsewhere.
  void note_geometry(Window& w) {
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    Point p;
    gtk_window_get_position(w.window, &p.x, &p.y);
    p = w.layer || w.fixed ? w.placed_at : Point{p.x * s, p.y * s};
    std::lock_guard lock(facts_mutex_);
    geometry_[w.options.label] = Geometry{p, static_cast<double>(s)};
  }

  // The pointer read on a connection of its own, so no main-thread hop; none
  // when the display is not X11. The server reports every pointer motion on it,
  // so a read where nothing moved answers from the last query without a round
  // trip; a query at least once a second still catches a pointer moved without
  // motion events (a warp).
  std::optional<PointF> pointer_from_own_connection() {
    std::lock_guard lock(pointer_mutex_);
    Display* d = pointer_connection();
    if (!d) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    bool moved = std::exchange(pointer_moved_, false);
    if (pointer_motion_opcode_ && pointer_last_ && !moved && !motion_arrived(d) &&
        now - pointer_queried_ < std::chrono::seconds(1)) {
      return pointer_last_;
    }
    ::Window root = DefaultRootWindow(d), root_back = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    pointer_queried_ = now;
    pointer_last_.reset();
    if (!XQueryPointer(d, root, &root_back, &child, &x, &y, &wx, &wy, &mask)) return std::nullopt;
    pointer_last_ = PointF{static_cast<double>(x), static_cast<double>(y)};
    return pointer_last_;
  }

  // The pointer's own connection, opened at the first use; none when the display
  // is not X11. Called with pointer_mutex_ held.
  Display* pointer_connection() {
    if (!pointer_tried_) {
      pointer_tried_ = true;
      if (!x11_display_name_.empty()) pointer_display_.reset(XOpenDisplay(x11_display_name_.c_str()));
      if (pointer_display_) pointer_motion_opcode_ = watch_raw_motion(pointer_display_.get());
    }
    return pointer_display_.get();
  }

  // Asks the server for raw pointer motion on the root window; the extension's
  // opcode, or none when the server has no XInput 2.
  static std::optional<int> watch_raw_motion(Display* d) {
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
    if (XIQueryVersion(d, &major, &minor) != Success) return std::nullopt;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    if (XISelectEvents(d, DefaultRootWindow(d), &mask, 1) != Success) return std::nullopt;
    XFlush(d);
    return opcode;
  }

  // Takes every event waiting on the connection without blocking: whether any
  // was pointer motion.
  bool motion_arrived(Display* d) const {
    bool moved = false;
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == GenericEvent && event.xcookie.extension == *pointer_motion_opcode_) moved = true;
    }
    return moved;
  }

  void start_load(Window& w) {
    if (w.load_started) return;
    w.load_started = true;
    attach_view(w);
    webkit_web_view_load_uri(w.view, w.address.c_str());
  }

  static void run_script(Window& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  base::Result<void> eval_now(const std::string& label, const std::string& script) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return base::fail("no window {}", label);
    Window& w = it->second;
    if (w.loaded) {
      run_script(w, script);
      return {};
    }
    // A page not loaded yet gets the script once it is: start its load now.
    start_load(w);
    if (w.waiting_scripts.size() == kMostWaitingScripts) w.waiting_scripts.erase(w.waiting_scripts.begin());
    w.waiting_scripts.push_back(script);
    return {};
  }

  void page_loaded(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    Window& w = it->second;
    w.loaded = true;
    {
      std::lock_guard lock(facts_mutex_);
      ++loads_[label];
    }
    auto scripts = std::exchange(w.waiting_scripts, {});
    for (const auto& script : scripts) run_script(w, script);
  }

  // The web process under a page ended: a crash or the memory limit leaves the
  // window blank, so its page loads again (a hidden one when next shown or sent
  // a script); scripts sent meanwhile wait for that load. A page whose process
  // ends three times within a minute stays blank.
  void page_ended(const std::string& label, WebKitWebProcessTerminationReason reason) {
    auto it = windows_.find(label);
    if (it == windows_.end() || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    Window& w = it->second;
    auto now = std::chrono::steady_clock::now();
    if (w.recent_ends == 0 || now - w.first_recent_end > std::chrono::minutes(1)) {
      w.recent_ends = 0;
      w.first_recent_end = now;
    }
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit" : "crashed";
    w.loaded = false;
    w.load_started = false;
    if (++w.recent_ends > 3) {
      base::log_line(fmt::format("web page {}: its web process {} again; not loading it again", label, why));
      return;
    }
    base::log_line(fmt::format("web page {}: its web process {}; loading the page again", label, why));
    if (gtk_widget_get_visible(GTK_WIDGET(w.window))) start_load(w);
  }

  double display_scale() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || gdk_display_get_n_monitors(display) == 0) return 1.0;
    return gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, 0));
  }

  std::vector<Monitor> read_monitors() const {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* gm = gdk_display_get_monitor(display, i);
      GdkRectangle g, wa;
      gdk_monitor_get_geometry(gm, &g);
      gdk_monitor_get_workarea(gm, &wa);
      int s = gdk_monitor_get_scale_factor(gm);
      Monitor m;
      m.scale = s;
      m.x = g.x * s, m.y = g.y * s, m.width = g.width * s, m.height = g.height * s;
      m.work_x = wa.x * s, m.work_y = wa.y * s, m.work_width = wa.width * s, m.work_height = wa.height * s;
      m.primary = primary ? gm == primary : i == 0;
      out.push_back(m);
    }
    return out;
  }

  void setup_context() {
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(
        context_, std::string(kScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->on_scheme_request(request); },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }

  // Main thread.
  void deliver_run_event(RunEvent event) {
    if (event.kind == RunEventKind::Reopen) {
      for (const auto& [label, w] : windows_) {
        if (gtk_widget_get_visible(GTK_WIDGET(w.window))) event.has_visible_windows = true;
      }
    }
    RunEventHandler handler;
    {
      std::lock_guard lock(handler_mutex_);
      handler = run_handler_;
    }
    if (handler) handler(event);
  }

  base::Result<void> build_window(const WindowOptions& o);
  // The window's web view, its content manager and its signals; made once.
  void attach_view(Window& w);
  // Runs fn on the window once the main loop is idle, if the window still exists.
  void when_idle(const std::string& label, gint priority, void (*fn)(GtkApp&, Window&));
  base::Result<void> build_tray(TrayOptions options);

  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  // Every later view is related to the first, so all pages share one web process.
  WebKitWebView* first_view_ = nullptr;
  std::mutex facts_mutex_;  // what other threads read without the main thread
  std::set<std::string> labels_;
  std::map<std::string, std::uint64_t> loads_;  // finished loads of each window's page
  std::map<std::string, Geometry> geometry_;
  std::string x11_display_name_;  // empty when the display is not X11
  bool xwayland_tried_ = false;
  GdkDisplay* xwayland_ = nullptr;  // the session's XWayland, opened for an overlay
  std::atomic<bool> composited_{true};
  gulong composited_handler_ = 0;
  std::optional<WebKitHardwareAccelerationPolicy> accel_default_;  // WebKit's own, for a compositor
  struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };
  std::mutex pointer_mutex_;
  bool pointer_tried_ = false;
  std::unique_ptr<Display, CloseDisplay> pointer_display_;
  std::optional<int> pointer_motion_opcode_;  // XInput 2 raw motion is watched
  std::optional<PointF> pointer_last_;
  std::optional<PointF> surface_pointer_;  // from a layer surface's own events
  std::chrono::steady_clock::time_point pointer_queried_{};
  bool pointer_moved_ = false;             // motion taken from the connection by the watch
  guint motion_watch_ = 0;                 // the main loop's watch on the connection
  std::function<void()> motion_wake_;      // who waits for the next motion
  std::map<std::string, Window> windows_;  // main thread only
  std::vector<std::unique_ptr<ViewLink>> links_;
  std::mutex handler_mutex_;
  CommandHandler handler_;
  RunEventHandler run_handler_;
  std::unique_ptr<GtkTray> tray_;
  std::atomic<bool> running_{false};
  MainCalls main_calls_;
  std::atomic<int> exit_code_{0};
  TaskPool pool_;
  TaskPool blocking_{kMostBlockingWorkers};
};

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const EmbeddedAsset* asset = is_own_address(uri) ? find_asset(address_path(uri)) : nullptr;
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GRef<GInputStream> stream(
      g_memory_input_stream_new_from_data(asset->bytes, static_cast<gssize>(asset->size), nullptr));
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->size)));
  std::string type(mime_type(asset->path));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(content_security_policy()).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Answers given while a page's calls of one turn are being handled go back as
// the reply to its message; later ones (from a task or a worker) by script.
struct AnswerBatch {
  std::mutex mutex;
  bool open = true;
  std::vector<BridgeAnswer> answers;
};

std::vector<BridgeAnswer> GtkApp::on_message(const std::string& label, const std::string& text) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return {};
  const char* current = webkit_web_view_get_uri(it->second.view);
  if (!current || !is_own_address(current)) return {};
  auto read = read_bridge_messages(text);
  if (!read) return {};
  const std::string token = it->second.token;
  std::weak_ptr<GtkApp> weak = weak_from_this();
  auto batch = std::make_shared<AnswerBatch>();
  for (BridgeMessage& msg : *read) {
    if (msg.token != token) continue;
    Responder respond([weak, label, token, batch, id = msg.id](bool ok, base::Json value) {
      {
        std::lock_guard lock(batch->mutex);
        if (batch->open) {
          batch->answers.push_back({id, ok, std::move(value)});
          return;
        }
      }
      if (auto app = weak.lock()) (void)app->eval(label, answer_script(token, id, ok, std::move(value)));
    });
    // A call may close or open windows: the window is looked up for each message.
    on_one_message(label, std::move(msg), std::move(respond));
  }
  std::lock_guard lock(batch->mutex);
  batch->open = false;
  return std::move(batch->answers);
}

void GtkApp::on_one_message(const std::string& label, BridgeMessage msg, Responder respond) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  Window& w = it->second;
  bool framework = w.options.framework_commands;
  if (msg.kind == "drag" && framework) {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
    respond.ok(nullptr);
    return;
  }
  if (msg.kind == "maximize" && framework) {
    if (gtk_window_is_maximized(w.window)) gtk_window_unmaximize(w.window);
    else gtk_window_maximize(w.window);
    respond.ok(nullptr);
    return;
  }
  if (msg.kind != "invoke") {
    respond.fail(fmt::format("{} is not allowed in window {}", msg.kind, label));
    return;
  }
  if (msg.fault) {
    respond.fail(*msg.fault);
    return;
  }
  Invoke call;
  call.window = label;
  call.command = std::move(msg.command);
  call.args = std::move(msg.args);
  call.respond = std::move(respond);
  CommandHandler handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = handler_;
  }
  route_invoke(w.options.commands, handler, std::move(call));
}

void GtkApp::attach_view(Window& w) {
  if (w.view) return;
  const WindowOptions& o = w.options;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = bridge_script(w.token, w.options.label, w.options.framework_commands);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // The answers given while a message is handled travel back as its reply, a
  // value the page takes as it is: no script to compile, one crossing less.
  g_signal_connect(content, "script-message-with-reply-received::webshell",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* l = static_cast<ViewLink*>(data);
                     std::vector<BridgeAnswer> answers;
                     if (jsc_value_is_string(value)) {
                       GString_ text(jsc_value_to_string(value));
                       answers = l->app->on_message(l->label, text.get());
                     }
                     std::string json = answers_json(std::move(answers));
                     GRef<JSCValue> list(jsc_value_new_from_json(jsc_value_get_context(value), json.c_str()));
                     if (list) webkit_script_message_reply_return_value(reply, list.get());
                     else webkit_script_message_reply_return_error_message(reply, "the answers could not be read");
                     return TRUE;
                   }),
                   w.link);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "webshell", nullptr);

  if (first_view_) {
    w.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view_, "user-content-manager", content, nullptr));
  } else {
    w.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    first_view_ = w.view;
  }
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  // No navigation leaves the app's own pages; outside links open in the browser.
  g_signal_connect(w.view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                     WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                     std::string_view uri = webkit_uri_request_get_uri(request);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_address(uri)) {
                       webkit_policy_decision_use(decision);
                       return TRUE;
                     }
                     if (webkit_navigation_action_is_user_gesture(action)) open_outside(uri);
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  // No menu but the editing one (cut, copy, paste) over a text field.
  g_signal_connect(w.view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer) -> gboolean { return !webkit_hit_test_result_context_is_editable(hit); }),
                   nullptr);

  if (o.min_width || o.min_height) {
    // The page's own least size, whatever frame GTK draws around it.
    gtk_widget_set_size_request(GTK_WIDGET(w.view), o.min_width.value_or(1), o.min_height.value_or(1));
  }
  if (o.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
    set_acceleration(w);
  }
  g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     auto* l = static_cast<ViewLink*>(data);
                     l->app->page_loaded(l->label);
                   }),
                   w.link);
  g_signal_connect(w.view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* l = static_cast<ViewLink*>(data);
                     l->app->page_ended(l->label, reason);
                   }),
                   w.link);
  if (w.own_pointer) {
    // Before the view's own handlers, which go on to see every event.
    auto track = +[](GtkWidget* widget, GdkEvent* event, gpointer data) -> gboolean {
      auto* l = static_cast<ViewLink*>(data);
      l->app->surface_pointer(l->label, widget, event);
      return FALSE;
    };
    for (const char* signal : {"motion-notify-event", "enter-notify-event", "leave-notify-event"}) {
      g_signal_connect(w.view, signal, G_CALLBACK(track), w.link);
    }
  }
  if (w.fixed) {
    gtk_widget_set_size_request(GTK_WIDGET(w.view), o.width, o.height);
    gtk_layout_put(GTK_LAYOUT(w.fixed), GTK_WIDGET(w.view), 0, 0);
  } else {
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  }
  gtk_widget_show(GTK_WIDGET(w.view));
}

base::Result<void> GtkApp::build_window(const WindowOptions& o) {
  if (windows_.contains(o.label)) return base::fail("window {} exists", o.label);
  Window w;
  w.options = o;
  w.token = random_token();
  auto link = std::make_unique<ViewLink>(ViewLink{this, o.label});
  w.link = link.get();

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w.window = GTK_WINDOW(win);
  bool layer = o.overlay && x11_display_name_.empty() && layer_shell_supported();
  if (o.overlay && x11_display_name_.empty() && !layer) {
    // No layer shell: an X11 window through XWayland floats where it is put,
    // above the others, which a Wayland window cannot ask for.
    if (GdkDisplay* x11 = xwayland_display()) {
      gtk_window_set_screen(w.window, gdk_display_get_default_screen(x11));
      w.xwayland = w.own_pointer = true;
    }
  }
  gtk_window_set_title(w.window, o.title.c_str());
  gtk_window_set_default_size(w.window, o.width, o.height);
  gtk_window_set_decorated(w.window, o.decorations);
  if (o.overlay_title_bar) {
    // A title bar of our own that never shows: GTK then draws the frame
    // itself, with resize edges and nothing above the page's own bar.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_window_set_titlebar(w.window, bar);
    // Without a compositor GTK draws its resize edges as a frame in the GTK
    // theme's light colour around the page; the edges stay, unpainted.
    GRef<GtkCssProvider> frame(gtk_css_provider_new());
    gtk_css_provider_load_from_data(
        frame.get(), "window.solid-csd decoration{background-color:#000;border-color:#000;box-shadow:none}", -1,
        nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(frame.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_window_set_resizable(w.window, o.resizable);
  if (!o.resizable) gtk_widget_set_size_request(win, o.width, o.height);
  if (o.overlay && !layer && (!x11_display_name_.empty() || w.xwayland)) {
    w.fixed = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(win), w.fixed);
    gtk_widget_show(w.fixed);
  }
  gtk_window_set_keep_above(w.window, o.always_on_top);
  gtk_window_set_focus_on_map(w.window, o.focused);
  gtk_window_set_accept_focus(w.window, o.can_focus);
  gtk_window_set_skip_taskbar_hint(w.window, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(w.window, o.skip_taskbar);
  if (o.all_workspaces) gtk_window_stick(w.window);
  // A dock: undecorated, unlisted and unfocused under the window managers,
  // and left out of shadows by the compositors that can tell.
  if (o.overlay) gtk_window_set_type_hint(w.window, GDK_WINDOW_TYPE_HINT_DOCK);
  if (layer) {
    make_overlay_layer(w.window, "orvel-bar");
    w.layer = w.own_pointer = true;
  }
  if (o.center) gtk_window_set_position(w.window, GTK_WIN_POS_CENTER);
  if (o.min_width || o.min_height) {
    GdkGeometry hints{};
    hints.min_width = o.min_width.value_or(1);
    hints.min_height = o.min_height.value_or(1);
    gtk_window_set_geometry_hints(w.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  // Closing only hides; the program goes on in the tray.
  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* l = static_cast<ViewLink*>(data);
                     if (auto it = l->app->windows_.find(l->label); it != l->app->windows_.end()) {
                       l->app->note_geometry(it->second);
                     }
                     return FALSE;
                   }),
                   link.get());
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* l = static_cast<ViewLink*>(data);
                     if (auto it = l->app->windows_.find(l->label); it != l->app->windows_.end()) {
                       apply_input_shape(it->second);
                     }
                     return FALSE;
                   }),
                   link.get());
  for (const char* input : {"key-press-event", "button-press-event", "focus-in-event", "map-event"}) {
    g_signal_connect(win, input, G_CALLBACK(caret_wake), nullptr);
  }
  links_.push_back(std::move(link));

  w.address = page_address(o.url);
  auto [it, _] = windows_.emplace(o.label, std::move(w));
  {
    std::lock_guard lock(facts_mutex_);
    labels_.insert(o.label);
  }
  // A hidden window's page waits until it is shown or sent a script; a shown
  // one loads once the main loop runs, so the start (and the tray) does not
  // wait for the web process.
  if (o.visible) {
    when_idle(o.label, G_PRIORITY_DEFAULT_IDLE, [](GtkApp& app, Window& w) { app.start_load(w); });
    attach_view(it->second);
    gtk_widget_show_all(win);
    if (o.focused && o.can_focus) gtk_window_present(it->second.window);
  } else {
    // A hidden window's view is made once the main loop runs (after the tray),
    // or earlier when it is shown or sent a script.
    gtk_widget_realize(win);
    when_idle(o.label, G_PRIORITY_LOW, [](GtkApp& app, Window& w) { app.attach_view(w); });
  }
  return {};
}

void GtkApp::when_idle(const std::string& label, gint priority, void (*fn)(GtkApp&, Window&)) {
  struct Later {
    GtkApp* app;
    std::string label;
    void (*fn)(GtkApp&, Window&);
  };
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Later*>(data);
        if (auto found = l->app->windows_.find(l->label); found != l->app->windows_.end())
          l->fn(*l->app, found->second);
        return G_SOURCE_REMOVE;
      },
      new Later{this, label, fn}, [](gpointer data) { delete static_cast<Later*>(data); });
}

base::Result<void> GtkApp::build_tray(TrayOptions options) {
  // The icon file lives in the private data folder, not in the shared temporary
  // folder where a predictable name could be taken first.
  if (!tray_) tray_ = GtkTray::create(base::data_dir() / "tray-icons");
  return tray_->set(std::make_shared<TrayOptions>(std::move(options)));
}

}  // namespace

std::string page_address(std::string_view url) {
  while (url.starts_with('/')) url.remove_prefix(1);
  return fmt::format("{}{}", kOrigin, url);
}

void prepare_gtk_environment() {
  // WebKit's memory-pressure thread reads /proc about once a second; the pages are
  // small, and an idle tray program should not wake up for it.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
}

base::Result<std::shared_ptr<App>> make_gtk_app() {
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("cannot open a display");
  return std::shared_ptr<App>(std::make_shared<GtkApp>());
}

}  // namespace webshell
