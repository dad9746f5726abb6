#include "webshell/fake.h"

namespace webshell {

FakeApp::FakeApp() {
  // The work area equals the whole monitor, as if no panel took space. Without the primary mark,
  // primary_monitor() would find nothing.
  Monitor m;
  m.width = m.work_width = 1440;
  m.height = 900;
  m.work_height = 900;
  m.primary = true;
  monitors_.push_back(m);
}

// Call with mutex_ held; locking here again would deadlock. The pointer survives inserts of other
// windows, since map nodes do not move, but not close_window, so it must not be used after the
// lock is released.
base::Result<FakeWindow*> FakeApp::find(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return base::fail("no window {}", label);
  return &it->second;
}

// Each use defines one method: an unknown label returns the error from find before the body runs.
// The body may hold several statements split by semicolons, but a bare comma would count as
// another macro argument.
#define FAKE_WINDOW_OP(name, body)                          \
  base::Result<void> FakeApp::name(std::string_view label) { \
    std::lock_guard lock(mutex_);                           \
    FakeWindow* w = TRY(find(label));                       \
    body;                                                   \
    return {};                                              \
  }

// Focusing a window whose options forbid focus still succeeds and leaves it unfocused. Focusing
// one window does not take the focus from another.
FAKE_WINDOW_OP(show, w->visible = true; w->minimized = false)
FAKE_WINDOW_OP(hide, w->visible = false; w->focused = false)
FAKE_WINDOW_OP(focus, w->focused = w->options.can_focus)
FAKE_WINDOW_OP(minimize, w->minimized = true)
FAKE_WINDOW_OP(unminimize, w->minimized = false)
FAKE_WINDOW_OP(maximize, w->maximized = true)
FAKE_WINDOW_OP(unmaximize, w->maximized = false)
#undef FAKE_WINDOW_OP

base::Result<void> FakeApp::create_window(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  if (windows_.contains(options.label)) return base::fail("window {} exists", options.label);
  FakeWindow w;
  w.options = options;
  w.visible = options.visible;
  w.focused = options.visible && options.focused && options.can_focus;
  w.always_on_top = options.always_on_top;
  w.all_workspaces = options.all_workspaces;
  w.size = {options.width, options.height};
  windows_.emplace(options.label, std::move(w));
  return {};
}

bool FakeApp::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::uint64_t FakeApp::page_loads(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // 0 means no such window; an existing one reports at least 1, and 2 after one load_again.
  return it == windows_.end() ? 0 : it->second.loads;
}

void FakeApp::load_again(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) ++it->second.loads;
}

base::Result<bool> FakeApp::is_maximized(std::string_view label) {
  std::lock_guard lock(mutex_);
  return TRY(find(label))->maximized;
}

base::Result<bool> FakeApp::is_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  return TRY(find(label))->visible;
}

base::Result<void> FakeApp::set_always_on_top(std::string_view label, bool on) {
  std::lock_guard lock(mutex_);
  TRY(find(label))->always_on_top = on;
  return {};
}

base::Result<void> FakeApp::set_all_workspaces(std::string_view label, bool on) {
  std::lock_guard lock(mutex_);
  TRY(find(label))->all_workspaces = on;
  return {};
}

base::Result<void> FakeApp::set_ignore_cursor_events(std::string_view label, bool ignore) {
  std::lock_guard lock(mutex_);
  FakeWindow* w = TRY(find(label));
  w->ignore_cursor = ignore;
  // Counts repeats of the same value too, so a test can tell redundant calls from none. A call for
  // an unknown label has already returned and is not counted.
  ++w->ignore_cursor_calls;
  return {};
}

base::Result<void> FakeApp::set_shape(std::string_view label, std::optional<Rect> shape) {
  std::lock_guard lock(mutex_);
  FakeWindow* w = TRY(find(label));
  w->shape = shape;
  ++w->shape_calls;
  return {};
}

base::Result<void> FakeApp::set_outline(std::string_view label, std::optional<Outline> outline) {
  std::lock_guard lock(mutex_);
  FakeWindow* w = TRY(find(label));
  w->outline = outline;
  ++w->outline_calls;
  return {};
}

bool FakeApp::composited() {
  std::lock_guard lock(mutex_);
  return composited_;
}

void FakeApp::set_composited(bool on) {
  std::lock_guard lock(mutex_);
  composited_ = on;
}

base::Result<void> FakeApp::set_size(std::string_view label, Size size) {
  std::lock_guard lock(mutex_);
  TRY(find(label))->size = size;
  return {};
}

base::Result<void> FakeApp::set_position(std::string_view label, Point position) {
  std::lock_guard lock(mutex_);
  FakeWindow* w = TRY(find(label));
  w->position = position;
  ++w->position_calls;
  return {};
}

base::Result<Point> FakeApp::position(std::string_view label) {
  std::lock_guard lock(mutex_);
  return TRY(find(label))->position;
}

base::Result<Size> FakeApp::size(std::string_view label) {
  std::lock_guard lock(mutex_);
  return TRY(find(label))->size;
}

base::Result<void> FakeApp::set_logical_size(std::string_view label, Size size) {
  std::lock_guard lock(mutex_);
  FakeWindow* w = TRY(find(label));
  // Logical to device pixels, with the fraction cut off: width 101 at scale 1.25 is 126.25 and
  // becomes 126. A later set_scale leaves the stored size as it is.
  w->size = {static_cast<int>(size.width * w->scale), static_cast<int>(size.height * w->scale)};
  return {};
}

base::Result<double> FakeApp::scale_factor(std::string_view label) {
  std::lock_guard lock(mutex_);
  return TRY(find(label))->scale;
}

base::Result<void> FakeApp::eval(std::string_view label, std::string script) {
  std::lock_guard lock(mutex_);
  TRY(find(label))->scripts.push_back(std::move(script));
  return {};
}

std::vector<Monitor> FakeApp::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Monitor> FakeApp::primary_monitor() {
  std::lock_guard lock(mutex_);
  // Nothing is returned when no monitor is marked, even if the list is not empty.
  for (const auto& m : monitors_) {
    if (m.primary) return m;
  }
  return std::nullopt;
}

std::optional<PointF> FakeApp::cursor_position() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

bool FakeApp::wake_on_pointer_motion(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // Only one waiter is kept: a second call replaces the first wake, which then never runs. The
  // wake is not called from here, even if the cursor moved before the wait began.
  motion_wake_ = std::move(wake);
  ++pointer_waits_;
  return true;
}

int FakeApp::pointer_waits() const {
  std::lock_guard lock(mutex_);
  return pointer_waits_;
}

base::Result<void> FakeApp::set_tray(TrayOptions options) {
  std::lock_guard lock(mutex_);
  // Replaces the whole tray, handlers included. Its first menu is not added to tray_menus_, which
  // records only set_tray_menu calls.
  tray_ = std::move(options);
  return {};
}

base::Result<void> FakeApp::set_tray_menu(std::string_view id, std::vector<TrayItem> items) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return base::fail("no tray icon {}", id);
  // Copied here because the same items are moved into the history on the next line.
  tray_->menu = items;
  tray_menus_.push_back(std::move(items));
  return {};
}

void FakeApp::set_run_event_handler(RunEventHandler handler) {
  std::lock_guard lock(mutex_);
  run_handler_ = std::move(handler);
}

void FakeApp::post_run_event(RunEvent event) {
  RunEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs and also when none is set, so events the handler posts in
    // turn come later in the list.
    run_events_.push_back(event);
    handler = run_handler_;
  }
  if (handler) handler(event);
}

void FakeApp::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Runs on the calling thread, whichever that is, and has finished when this returns.
void FakeApp::run_on_main(std::function<void()> fn) { fn(); }

base::Result<void> FakeApp::run_on_main_sync(std::function<void()> fn) {
  fn();
  return {};
}

void FakeApp::spawn_task(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (queue_tasks_) {
      tasks_.push_back(std::move(fn));
      return;
    }
  }
  // Reached with the lock released, so the task may use the app or spawn further tasks.
  fn();
}

void FakeApp::spawn_blocking(std::function<void()> fn) {
  std::lock_guard lock(blocking_mutex_);
  blocking_.emplace_back(std::move(fn));
}

void FakeApp::wait_blocking() {
  // A thread being joined may spawn another, so this repeats until a pass finds none. The list is
  // swapped out first because joining under the lock would block such a spawn forever. A blocking
  // thread must not call this, as it would join itself.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(blocking_mutex_);
      threads.swap(blocking_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

// Joins while the members still exist, since the threads may be using them; destroying a joinable
// std::thread would also end the program.
FakeApp::~FakeApp() { wait_blocking(); }

int FakeApp::run() {
  std::lock_guard lock(mutex_);
  // Does not loop or wait: it returns at once with the code from exit(), or 0 if that was not
  // called.
  return exit_code_.value_or(0);
}

void FakeApp::exit(int code) {
  // Must come before the lock, which post_run_event takes itself. The handler therefore runs while
  // exit_code() still gives the earlier value.
  post_run_event({RunEventKind::ExitRequested});
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

void FakeApp::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void FakeApp::set_cursor(std::optional<PointF> cursor) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // Taking the wake out makes it fire once per wait. Setting the same position again keeps it
    // waiting, while going from no cursor to a point counts as a change.
    if (cursor_ != cursor) wake = std::exchange(motion_wake_, nullptr);
    cursor_ = cursor;
  }
  if (wake) wake();
}

void FakeApp::set_scale(std::string_view label, double scale) {
  std::lock_guard lock(mutex_);
  // An unknown label is ignored, as the test controls have no error to return.
  if (auto w = find(label)) (*w)->scale = scale;
}

void FakeApp::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The record goes with its scripts and counters; a new window under the same label starts
  // afresh.
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

void FakeApp::set_queue_tasks(bool queue) {
  std::lock_guard lock(mutex_);
  // Turning this off does not run what is already queued; that still waits for run_tasks.
  queue_tasks_ = queue;
}

int FakeApp::run_tasks() {
  int n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      // Checked anew each round, so tasks queued by a running task are run and counted too: one
      // task that queues another gives 2.
      if (tasks_.empty()) return n;
      fn = std::move(tasks_.front());
      tasks_.pop_front();
    }
    fn();
    ++n;
  }
}

std::optional<FakeWindow> FakeApp::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // A copy, so the test's snapshot does not change with later calls.
  return it->second;
}

std::vector<std::string> FakeApp::scripts(std::string_view label) const {
  // No lock here, because window() takes it.
  auto w = window(label);
  return w ? w->scripts : std::vector<std::string>{};
}

std::optional<TrayOptions> FakeApp::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<std::vector<TrayItem>> FakeApp::tray_menus() const {
  std::lock_guard lock(mutex_);
  return tray_menus_;
}

void FakeApp::remove_tray() {
  std::lock_guard lock(mutex_);
  tray_.reset();
}

// The handlers run outside the lock: they call back into the app.
void FakeApp::choose_tray_item(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    // Copied, so the handler may replace or remove the tray while it runs.
    if (tray_) handler = tray_->on_menu;
  }
  if (handler) handler(id);
}

void FakeApp::tray_icon_event(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_) handler = tray_->on_icon;
  }
  if (handler) handler(event);
}

std::vector<RunEvent> FakeApp::run_events() const {
  std::lock_guard lock(mutex_);
  return run_events_;
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::shared_ptr<std::optional<FakeAnswer>> FakeApp::invoke(std::string window, std::string command, base::Json args) {
  auto slot = std::make_shared<std::optional<FakeAnswer>>();
  auto slot_mutex = answer_mutex_;
  Invoke call;
  call.window = std::move(window);
  call.command = std::move(command);
  call.args = std::move(args);
  // The responder shares ownership of the slot and its mutex and holds nothing of the app, so a
  // late answer can still be stored after the app is gone.
  call.respond = Responder([slot, slot_mutex](bool ok, base::Json value) {
    std::lock_guard lock(*slot_mutex);
    *slot = FakeAnswer{ok, std::move(value)};
  });
  AccessList access;
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(call.window);
    // An unknown window keeps the default access list, and the call is still routed.
    if (it != windows_.end()) access = it->second.options.commands;
    handler = handler_;
  }
  route_invoke(access, handler, std::move(call));
  return slot;
}

bool FakeApp::answered(const std::shared_ptr<std::optional<FakeAnswer>>& slot) const {
  // Takes the same mutex as the responder, not mutex_, so it can be polled while an answer is
  // being written.
  std::lock_guard lock(*answer_mutex_);
  return slot->has_value();
}

}  // namespace webshell
