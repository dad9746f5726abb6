#pragma once
// The bar page's commands "bar_action", "bar_mics" and "bar_rect", and the
// services of later modules they reach (filled in by the start-up).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bar_state/bar_state.h"
#include "base/json.h"
#include "base/result.h"

namespace bar {

// An open microphone probe: the newest capture levels, oldest first.
class MicProbe {
 public:
  virtual ~MicProbe() = default;
  virtual std::vector<float> levels() = 0;
};

// What the bar reaches outside itself. The audio and relay ones start as the
// real functions; the others belong to modules built later and are filled in
// by the start-up. An empty function does nothing and gives no value.
struct BarServices {
  std::function<void()> show_hub;
  std::function<std::optional<std::string>()> pending_update_version;
  std::function<void()> install_update;  // its refusal text is dropped
  // Names of the input devices, in the audio layer's order; the default's name.
  std::function<std::vector<std::string>()> input_devices;
  std::function<std::string()> default_input_device;
  // Opens the configured microphone ("" = system default) without a sender;
  // null when it cannot be opened.
  std::function<std::unique_ptr<MicProbe>(const std::string& mic)> open_probe;
  // One relay health check, run on a thread of its own by "retry".
  std::function<void()> health_check_once;
};
// Set once at start-up before the bar starts; read without a lock afterwards.
BarServices& bar_services();

base::Json bar_action(std::string_view action, const std::optional<std::string>& arg);
base::Json bar_mics();
// The pill's box and, in `menu`, the open menu's boxes [{x, y, w, h, r}, ...]
// ([] or none while it is closed); a malformed menu refuses the whole call.
base::Result<base::Json> bar_rect(double x, double y, double w, double h,
                                  const std::optional<base::Json>& menu = std::nullopt);

}  // namespace bar
