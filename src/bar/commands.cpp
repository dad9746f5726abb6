#include "bar/commands.h"

#include <cmath>

#include "audio/audio.h"
#include "bar_state/bar_state.h"
#include "base/background.h"
#include "base/log.h"
#include "base/unicode.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "platform/desktop_keys.h"
#include "platform/words.h"
#include "runtime/jobs.h"

namespace bar {

namespace {

void change_settings(const std::function<void(config::Config&)>& change) {
  (void)config::update_config(change);  // a failed save is dropped
}

// Cancel or Stop, only for a dictation the hot-key state holds as active.
void end_dictation(runtime::HotkeyAction action) {
  hotkeys::with_hook_state([&](hotkeys::HookState& s) {
    if (!s.sender || !s.active) return;
    s.active = false;
    s.sender->send(action);
  });
  hotkeys::sync_grabs();
}

void retry() {
  {
    auto state = bar_state_lock();
    state->phase = BarPhase::idle();
  }
  bar_wake();
  hotkeys::retry_taken_keys();
  auto check = bar_services().health_check_once;
  if (!check) return;
  base::start_background([check = std::move(check)] {
    try {
      check();
    } catch (const std::exception& e) {
      base::log_line(fmt::format("health check failed: {}", e.what()));
    }
  });
}

bool phase_is_idle() { return bar_state_lock()->phase.kind == PhaseKind::Idle; }

}  // namespace

// The probe keeps the capture open; its ring holds the newest levels.
class CaptureProbe final : public MicProbe {
 public:
  explicit CaptureProbe(audio::Recorder recorder) : recorder_(std::move(recorder)) {}
  std::vector<float> levels() override { return recorder_.levels ? recorder_.levels->values() : std::vector<float>{}; }

 private:
  audio::Recorder recorder_;
};

std::unique_ptr<MicProbe> open_capture_probe(const std::string& mic) {
  auto recorder = audio::capture_open_meter(mic);
  if (!recorder) return nullptr;
  return std::make_unique<CaptureProbe>(std::move(*recorder));
}

BarServices& bar_services() {
  // Built on first use and returned by reference, so callers can replace entries. show_hub and
  // install_update get no value here, which is why bar_action tests them before calling.
  static BarServices services{
      .input_devices = audio::input_device_names,
      .default_input_device = audio::default_input_name,
      .open_probe = open_capture_probe,
      .health_check_once = [] { cloud::relay_health_once(bar_replace_status); },
  };
  return services;
}

base::Json bar_action(std::string_view action, const std::optional<std::string>& arg) {
  if (action != "menu" && action != "micprobe") bar_menu_open = false;
  const BarServices& svc = bar_services();
  if (action == "menu") {
    bar_menu_open = phase_is_idle();
  } else if (action == "open") {
    if (svc.show_hub) svc.show_hub();
  } else if (action == "hide") {
    change_settings(
        [](config::Config& c) { c.hide_bar_until = static_cast<double>(base::system_clock().unix_seconds()) + 3600; });
  } else if (action == "drag") {
    bar_drag_active = arg == "1";
  } else if (action == "verbatim") {
    change_settings([](config::Config& c) { c.verbatim = !c.verbatim; });
    bar_reload_settings = true;
  } else if (action == "micprobe") {
    bar_mic_probe = arg == "1";
  } else if (action == "mic") {
    if (arg) change_settings([&](config::Config& c) { c.mic = *arg; });
  } else if (action == "hold") {
    // A press on the ready pill's "Hold ... to talk" where no key release reaches Orvel.
    auto keys = platform::desktop_keys();
    if (keys && keys->key_release_missing() && phase_is_idle()) {
      bar_set_phase(BarPhase::error(std::string(platform::words::kNoHoldToTalkBar)));
    }
  } else if (action == "paste") {
    if (const auto* tx = runtime::controller_sender().get()) tx->send(runtime::HotkeyAction::PasteLast);
  } else if (action == "update") {
    if (svc.install_update) svc.install_update();
  } else if (action == "retry") {
    retry();
  } else if (action == "cancel") {
    end_dictation(runtime::HotkeyAction::Cancel);
  } else if (action == "finish") {
    end_dictation(runtime::HotkeyAction::Stop);
  }
  bar_wake();
  return nullptr;
}

base::Json bar_mics() {
  if (bar_demo_active) {
    return base::Json{{"devices", {"Yeti Orb (USB)", "Laptop mic"}}, {"current", "Yeti Orb (USB)"}, {"auto", false}};
  }
  const BarServices& svc = bar_services();
  std::vector<std::string> devices = svc.input_devices ? svc.input_devices() : std::vector<std::string>{};
  std::string wanted = base::to_lower(config::load_config().mic);
  std::string current;
  if (wanted.empty()) {
    current = svc.default_input_device ? svc.default_input_device() : "";
  } else {
    // Follows the same rule as choose_device in the capture code: lower-cased substring, first
    // match wins. current stays empty when no listed device matches the configured mic.
    for (const auto& d : devices) {
      if (base::to_lower(d).find(wanted) != std::string::npos) {
        current = d;
        break;
      }
    }
  }
  return base::Json{{"devices", devices}, {"current", current}, {"auto", wanted.empty()}};
}

namespace {

base::Result<std::vector<BarMenuPart>> read_menu(const base::Json& parts) {
  // The menu and its submenu; a few more leave room, not an unbounded list.
  constexpr std::size_t kMostParts = 4;
  if (!parts.is_array() || parts.size() > kMostParts)
    return base::fail("The menu is a list of at most {} boxes.", kMostParts);
  std::vector<BarMenuPart> menu;
  for (const auto& p : parts) {
    auto number = [&](const char* key) -> std::optional<double> {
      if (!p.is_object() || !p.contains(key) || !p[key].is_number()) return std::nullopt;
      double v = p[key].get<double>();
      return std::isfinite(v) ? std::optional(v) : std::nullopt;
    };
    auto x = number("x"), y = number("y"), w = number("w"), h = number("h"), r = number("r");
    if (!x || !y || !w || !h || !r || *w <= 0 || *h <= 0 || *r < 0)
      return base::fail("A menu box needs x, y, w, h and r, with w and h above 0 and r not below.");
    menu.push_back({{*x, *y, *w, *h}, *r});
  }
  return menu;
}

}  // namespace

base::Result<base::Json> bar_rect(double x, double y, double w, double h, const std::optional<base::Json>& menu) {
  std::vector<BarMenuPart> parts;
  if (menu) parts = TRY(read_menu(*menu));
  {
    auto state = bar_state_lock();
    if (w > 0) state->rect = BarRect{x, y, w, h};
    else state->rect.reset();
    state->menu = std::move(parts);
  }
  bar_wake();
  return nullptr;
}

}  // namespace bar
