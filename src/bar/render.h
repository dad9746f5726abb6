#pragma once
// The bar render thread: every 50 ms (16 ms while dragging) it turns the bar
// state and the settings into a view, pushes it into the page when it changed
// (or once a second), switches click-through, and runs the drag. While nothing it
// shows can change (ready, no notice, no menu, the pointer still) it rests until
// a change or pointer motion wakes it, or its once-a-second settings read is due,
// and pushes only a changed view.

#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "bar/commands.h"
#include "bar/placement.h"
#include "bar/view.h"
#include "base/clock.h"
#include "config/config.h"
#include "webshell/app.h"

namespace webshell {
class App;
}

namespace bar {

struct BarDemo {
  std::string state;  // "listening", "menu-mic", ...
  bool offscreen = false;
};

// What a demo state name shows in place of the real state.
struct DemoState {
  BarPhase phase;
  std::optional<std::string> status;
  std::optional<BarNote> note;
  bool hover = false;
  bool backup = false;
  bool menu = false;
  bool verbatim = false;
  bool slow = false;  // secs counts as 4
};
DemoState demo_state(std::string_view name);

class BarTicker {
 public:
  BarTicker(webshell::App& app, std::optional<BarDemo> demo, base::Clock& clock);
  ~BarTicker();

  // One tick; false when the window "bar" is gone (everything released).
  bool tick();
  bool fast() const { return fast_; }
  // The last tick found nothing that changes on its own: the thread may rest
  // until a wake after wakes_seen(), or until due().
  bool calm() const { return calm_; }
  std::uint64_t wakes_seen() const { return wakes_seen_; }
  base::MonoTime due() const { return config_time_ + std::chrono::seconds(1); }
  const std::string& last_pushed() const { return last_text_; }

 private:
  void reread_settings();
  ViewInputs gather();
  void pointer_work(ViewInputs& in, const std::optional<BarRect>& rect);
  void mic_probe(ViewInputs& in, std::string_view kind);
  void click_through(const ViewInputs& in, std::string_view kind, bool free, bool retry,
                     const std::optional<BarRect>& rect);
  void push(const BarView& view);
  BarRect pill_rect(const std::optional<BarRect>& rect) const;
  void shape(const ViewInputs& in, std::string_view kind, const std::optional<BarRect>& rect,
             const std::vector<BarMenuPart>& menu);
  void publish_drawn(const std::optional<webshell::Outline>& outline);

  webshell::App& app_;
  std::optional<BarDemo> demo_;
  base::Clock& clock_;
  config::Config config_;
  base::MonoTime config_time_;
  std::string last_text_;
  std::optional<BarView> last_view_;
  base::MonoTime push_time_;
  std::uint64_t pushed_loads_ = 0;  // the page's loads when the last view went out
  std::optional<Anchor> anchor_;
  Placement placement_;
  bool dragging_ = false;
  bool fast_ = false;
  Anchor drag_offset_{};
  bool hover_ = false;
  std::optional<webshell::PointF> cursor_;  // read once per tick by pointer_work
  std::optional<webshell::PointF> last_cursor_;
  bool calm_ = false;
  std::uint64_t wakes_seen_ = 0;
  std::optional<bool> interactive_;
  std::optional<std::optional<webshell::Rect>> shape_;       // the last shape given to the window
  std::optional<std::optional<webshell::Outline>> outline_;  // and the last outline
  std::unique_ptr<MicProbe> probe_;
};

// The bar window's shape: none (all of it) with a compositor, or while the menu
// is open and the page has not measured it yet; else the pill grown by 6 pixels
// (with the menu's boxes while it is open), or nothing at all for the kind "none".
std::optional<webshell::Rect> bar_shape(bool composited, std::string_view kind, bool menu, const BarRect& pill,
                                        std::span<const BarMenuPart> menu_parts = {});
// The outline of the pill, a capsule, and of the open menu's boxes; none while
// the menu is open and not measured yet (the window is whole then), an empty
// one for the kind "none".
std::optional<webshell::Outline> bar_outline(std::string_view kind, bool menu, const BarRect& pill,
                                             std::span<const BarMenuPart> menu_parts = {});

// The thread body; ends when the window "bar" is gone or stop is requested.

void bar_thread(std::stop_token stop, std::shared_ptr<webshell::App> app, std::optional<BarDemo> demo,
                base::Clock& clock = base::system_clock());

}  // namespace bar
