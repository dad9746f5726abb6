#pragma once
// A recording App for tests: windows are plain records, scripts are kept per
// window, the desktop (monitors, cursor) is whatever the test sets, main-thread
// work runs inline, and tasks run inline or wait in a queue. The tray's menus
// and the run events are kept in order; the test drives the tray's handlers.

#include <deque>
#include <map>
#include <thread>

#include "webshell/app.h"

namespace webshell {

struct FakeWindow {
  WindowOptions options;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool ignore_cursor = false;
  Point position;
  int position_calls = 0;
  Size size;  // device pixels
  double scale = 1.0;
  std::vector<std::string> scripts;  // every evaluated script, in order
  int ignore_cursor_calls = 0;
  std::optional<Rect> shape;
  int shape_calls = 0;
  std::optional<Outline> outline;
  int outline_calls = 0;
  std::uint64_t loads = 1;  // the page counts as loaded from the start
};

struct FakeAnswer {
  bool ok = false;
  base::Json value;
};

class FakeApp final : public App {
 public:
  FakeApp();

  base::Result<void> create_window(const WindowOptions& options) override;
  bool has_window(std::string_view label) override;
  std::uint64_t page_loads(std::string_view label) override;
  base::Result<void> show(std::string_view label) override;
  base::Result<void> hide(std::string_view label) override;
  base::Result<void> focus(std::string_view label) override;
  base::Result<void> minimize(std::string_view label) override;
  base::Result<void> unminimize(std::string_view label) override;
  base::Result<void> maximize(std::string_view label) override;
  base::Result<void> unmaximize(std::string_view label) override;
  base::Result<bool> is_maximized(std::string_view label) override;
  base::Result<bool> is_visible(std::string_view label) override;
  base::Result<void> set_always_on_top(std::string_view label, bool on) override;
  base::Result<void> set_all_workspaces(std::string_view label, bool on) override;
  base::Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  base::Result<void> set_shape(std::string_view label, std::optional<Rect> shape) override;
  base::Result<void> set_outline(std::string_view label, std::optional<Outline> outline) override;
  bool composited() override;
  base::Result<void> set_size(std::string_view label, Size size) override;
  base::Result<void> set_position(std::string_view label, Point position) override;
  base::Result<Point> position(std::string_view label) override;
  base::Result<Size> size(std::string_view label) override;
  base::Result<void> set_logical_size(std::string_view label, Size size) override;
  base::Result<double> scale_factor(std::string_view label) override;
  base::Result<void> eval(std::string_view label, std::string script) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<PointF> cursor_position() override;
  bool wake_on_pointer_motion(std::function<void()> wake) override;
  base::Result<void> set_tray(TrayOptions options) override;
  base::Result<void> set_tray_menu(std::string_view id, std::vector<TrayItem> items) override;
  void set_run_event_handler(RunEventHandler handler) override;
  void post_run_event(RunEvent event) override;
  void set_command_handler(CommandHandler handler) override;
  void run_on_main(std::function<void()> fn) override;
  base::Result<void> run_on_main_sync(std::function<void()> fn) override;
  void spawn_task(std::function<void()> fn) override;
  // Blocking work runs on a thread of its own, joined by wait_blocking and at the end.
  void spawn_blocking(std::function<void()> fn) override;
  int run() override;
  void exit(int code) override;

  // Test controls. All of them lock, so a test may call them while a thread
  // of the code under test uses the app.
  void set_monitors(std::vector<Monitor> monitors);
  // A changed cursor wakes a waiting wake_on_pointer_motion.
  void set_cursor(std::optional<PointF> cursor);
  int pointer_waits() const;  // calls of wake_on_pointer_motion so far
  void set_composited(bool on);
  void set_scale(std::string_view label, double scale);
  void close_window(std::string_view label);  // the window is gone
  void load_again(std::string_view label);    // its page loads anew, as after a crash
  // With queue_tasks, spawn_task only queues; run_tasks() runs what waits.
  void set_queue_tasks(bool queue);
  int run_tasks();
  void wait_blocking();
  ~FakeApp() override;
  std::optional<FakeWindow> window(std::string_view label) const;
  std::vector<std::string> scripts(std::string_view label) const;
  std::optional<TrayOptions> tray() const;
  // Every menu set_tray_menu put on the icon, in order.
  std::vector<std::vector<TrayItem>> tray_menus() const;
  void remove_tray();  // the tray icon is gone
  // What the tray host would do: choose a menu item, or click the icon.
  void choose_tray_item(const std::string& id);
  void tray_icon_event(const TrayIconEvent& event);
  // Every run event posted or sent by exit(), in order.
  std::vector<RunEvent> run_events() const;
  std::optional<int> exit_code() const;
  // Sends a page call through the command handler as the GTK bridge would,
  // access list included. The answer arrives in the returned slot, now or later.
  std::shared_ptr<std::optional<FakeAnswer>> invoke(std::string window, std::string command,
                                                    base::Json args = base::Json::object());
  // Whether a slot has its answer yet, safe while another thread may be answering.
  bool answered(const std::shared_ptr<std::optional<FakeAnswer>>& slot) const;

 private:
  base::Result<FakeWindow*> find(std::string_view label);

  mutable std::mutex mutex_;
  // Guards the answer slots; shared with responders that may outlive the app.
  std::shared_ptr<std::mutex> answer_mutex_ = std::make_shared<std::mutex>();
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<Monitor> monitors_;
  std::optional<PointF> cursor_;
  std::function<void()> motion_wake_;
  int pointer_waits_ = 0;
  bool composited_ = true;
  std::optional<TrayOptions> tray_;
  std::vector<std::vector<TrayItem>> tray_menus_;
  RunEventHandler run_handler_;
  std::vector<RunEvent> run_events_;
  CommandHandler handler_;
  bool queue_tasks_ = false;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::mutex blocking_mutex_;
  std::vector<std::thread> blocking_;
};

}  // namespace webshell
