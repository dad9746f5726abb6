#include "main/setup.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/audio.h"
#include "bar/placement.h"
#include "bar/render.h"
#include "bar_state/bar_state.h"
#include "base/background.h"
#include "base/log.h"
#include "hotkeys/hotkeys.h"
#include "hub/hub.h"
#include "main/dispatch.h"
#include "main/manifest.h"
#include "main/tray.h"
#include "onboarding/onboarding.h"
#include "platform/backend.h"
#include "polish/polish.h"
#include "settings/settings.h"
#include "update/check.h"
#include "update/state.h"

namespace orvel {

namespace {

// Sizes in logical units but centres in device pixels, as the monitor's own position and size are
// in pixels; hence the multiplication by the scale. Without a hub window or a primary monitor it
// changes nothing.
void size_hub(webshell::App& app) {
  if (!app.has_window(kHubLabel)) return;
  auto monitor = app.primary_monitor();
  if (!monitor) return;
  webshell::Size logical = hub_logical_size(*monitor);
  (void)app.set_logical_size(kHubLabel, logical);
  webshell::Size device{static_cast<int>(std::lround(logical.width * monitor->scale)),
                        static_cast<int>(std::lround(logical.height * monitor->scale))};
  (void)app.set_position(kHubLabel, centred_on(*monitor, device));
}

// Needs the bar window to exist already. A demo takes its state and place from the options and
// ignores the saved position; a normal start uses settings.bar_pos and also follows the desktop
// notice.
void start_bar(const std::shared_ptr<webshell::App>& app, StartOptions& options, const config::Config& settings) {
  bar::bar_window_setup(*app);
  (void)app->set_ignore_cursor_events(bar::kBarLabel, true);
  std::optional<bar::BarDemo> demo;
  if (options.bar_demo) {
    demo = bar::BarDemo{options.bar_demo->state, options.bar_demo->offscreen};
    bar::bar_geometry(*app, options.bar_demo->offscreen, std::nullopt);
  } else {
    bar::bar_geometry(*app, false, settings.bar_pos);
    // Stays on the bar: without the desktop's services hot keys and paste do nothing.
    if (auto notice = platform::desktop_notice()) bar::bar_set_status(*notice);
    platform::set_desktop_notice_listener([](const auto& was, const auto& now) { (void)bar::bar_replace_status(was, now); });
  }
  // The thread holds its own reference to the app, so the app stays alive as long as it runs.
  options.bar_thread = std::jthread(
      [app, demo = std::move(demo)](std::stop_token stop) { bar::bar_thread(stop, app, demo); });
}

}  // namespace

// Callable only on an rvalue, since it moves the sender out; the object is spent afterwards.
hotkeys::HookThreads HotkeyStart::run() && { return hotkeys::start_hooks(std::move(sender_), config_); }

webshell::Size hub_logical_size(const webshell::Monitor& monitor) {
  double scale = monitor.scale > 0 ? monitor.scale : 1.0;
  // Converts to logical units, takes off the margin and caps the result. At 1920 by 1080 with
  // scale 1.5 the sides are 1280 - 20 = 1260 and 720 - 80 = 640, before the caps. The lower bound
  // of 1 keeps a tiny monitor from giving a zero or negative size.
  auto side = [&](int device, int margin, int most) {
    double logical = device / scale - margin;
    return static_cast<int>(std::clamp(logical, 1.0, static_cast<double>(most)));
  };
  return {side(monitor.width, 20, kHubMaxWidth), side(monitor.height, 80, kHubMaxHeight)};
}

webshell::Point centred_on(const webshell::Monitor& monitor, webshell::Size device_size) {
  // Adds the monitor's origin, so it also works away from the top left: a monitor at x 1920, 1920
  // wide, puts a window of 1200 at 1920 + 360 = 2280.
  return {monitor.x + (monitor.width - device_size.width) / 2, monitor.y + (monitor.height - device_size.height) / 2};
}

webshell::WindowOptions bar_window_options(bool desk) {
  webshell::WindowOptions o;
  o.label = std::string(bar::kBarLabel);
  o.url = desk ? "bar.html?desk=1" : "bar.html";
  o.title = "Orvel bar";
  o.width = 660;
  o.height = 300;
  o.transparent = true;
  o.decorations = false;
  o.resizable = false;
  o.always_on_top = true;
  o.focused = false;
  o.can_focus = false;
  o.shadow = false;
  o.skip_taskbar = true;
  o.all_workspaces = true;
  o.overlay = true;
  o.commands = window_access(bar::kBarLabel);
  return o;
}

namespace {

// The hub demo's window: full size, off every screen, shown without the focus.
void place_demo_hub(webshell::App& app) {
  if (!app.has_window(kHubLabel)) return;
  (void)app.set_logical_size(kHubLabel, {kHubMaxWidth, kHubMaxHeight});
  (void)app.set_position(kHubLabel, {-20000, -20000});
}

}  // namespace

base::Result<void> setup_app(StartOptions& options, const std::shared_ptr<webshell::App>& app) {
  if (options.hub_demo) {
    place_demo_hub(*app);
    hub::show_hub(*app);
    return {};
  }
  size_hub(*app);
  if (options.polish_demo_text) {
    // The box's own commands find the window through the shared handle.
    runtime::shared_app_handle().set(app);
    return polish::create_polish_window(*app, options.polish_demo_text);
  }
  config::Config settings = config::load_config();
  if (!options.bar_demo) {
    // Before the hot keys: a dictation must not start under an install.
    update::install_before_start(app, update::update_clock());
    if (auto start = std::exchange(options.hotkey_start, std::nullopt)) options.hooks = std::move(*start).run();
  }
  TRY(app->create_window(bar_window_options(options.bar_demo && options.bar_demo->desk)));
  start_bar(app, options, settings);
  if (options.bar_demo) return {};

  runtime::shared_app_handle().set(app);
  TRY(polish::create_polish_window(*app));
  if (options.show || onboarding::onboarding_due(config::load_config().onboarding)) hub::show_hub(*app);
  update::set_refresh_tray_menu(refresh_tray_menu);
  settings::set_login_item_listener(refresh_tray_menu);
  TRY(build_tray(app));
  // The first dictation then opens only the microphone's stream.
  base::start_background([] { audio::capture_prepare(); });
  return {};
}

}  // namespace orvel
