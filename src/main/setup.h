#pragma once
// The framework's setup step: the hub's size, the bar window with its render
// thread, the hot keys and the tray; plus the one-shot job that starts the hot keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "main/modes.h"
#include "runtime/jobs.h"
#include "webshell/app.h"

namespace orvel {

// Carries the controller's sender and the start's settings to the hot keys; runs at most once.
class HotkeyStart {
 public:
  HotkeyStart(runtime::HotkeySender sender, config::Config config)
      : sender_(std::move(sender)), config_(std::move(config)) {}
  HotkeyStart(HotkeyStart&&) = default;
  HotkeyStart& operator=(HotkeyStart&&) = default;

  // Starts the event-tap thread and the key-conflict guard.
  [[nodiscard]] hotkeys::HookThreads run() &&;

 private:
  runtime::HotkeySender sender_;
  config::Config config_;
};

struct StartOptions {
  std::optional<BarDemoOptions> bar_demo;
  std::optional<std::string> polish_demo_text;  // the polish demo's selection
  bool show = false;
  bool hub_demo = false;  // the hub alone, full size, off every screen
  std::optional<HotkeyStart> hotkey_start;  // only in a normal start
  // What the setup step starts; dropping the options stops and joins them (the
  // program ends its process before that).
  std::optional<hotkeys::HookThreads> hooks;
  std::jthread bar_thread;
};

inline constexpr std::string_view kHubLabel = "main";
inline constexpr int kHubMaxWidth = 1366;
inline constexpr int kHubMaxHeight = 858;

// The hub's logical size on a monitor: 20 and 80 pixels smaller than the
// monitor's logical size, at most 1366 by 858.
webshell::Size hub_logical_size(const webshell::Monitor& monitor);
// The top-left corner, in device pixels, that centres a window of that device size.
webshell::Point centred_on(const webshell::Monitor& monitor, webshell::Size device_size);

// The bar window "bar": transparent, undecorated, fixed 660 by 300, on top, never focused.
webshell::WindowOptions bar_window_options(bool desk);

// Runs once on the main thread after the framework has its windows from the manifest.
[[nodiscard]] base::Result<void> setup_app(StartOptions& options, const std::shared_ptr<webshell::App>& app);

}  // namespace orvel
