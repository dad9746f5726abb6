#pragma once
// The bar's view: what one tick of the render thread pushes into the page,
// decided from a copy of the state by pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bar_state/bar_state.h"

namespace bar {

inline constexpr std::string_view kSlowThinkingText = "Taking longer than usual\u2026";

// What the view is made of, copied out of the state, the flags and the settings.
struct ViewInputs {
  BarPhase phase;
  std::int64_t secs = 0;  // whole seconds since phase_time
  std::optional<std::string> status;
  std::optional<BarNote> note;
  bool menu = false;
  bool visible = true;
  bool hover = false;
  bool verbatim = false;
  bool backup = false;
  bool flip = false;
  bool subleft = false;
  std::string hold_to_talk;
  bool esc = true;             // Esc reaches Orvel and cancels a hands-free dictation
  std::vector<double> levels;  // meter heights, already mapped; sent only while listening
  std::optional<int> miclevel;
  std::optional<std::string> update;  // used only for the menu
};

struct BarView {
  std::string_view kind = "none";
  bool free = false;
  std::string text;
  bool retry = false;
  bool signin = false;  // the error's button opens the hub's sign-in
  std::optional<std::string> note;
  std::string icon;
  bool verbatim = false;
  std::optional<int> miclevel;
  bool flip = false;
  bool subleft = false;
  std::vector<std::string> keys;
  bool esc = true;
  std::optional<std::string> update;
  std::vector<double> levels;
  bool operator==(const BarView&) const = default;
};

// The kind alone, so a tick asks for the ready update only when it shows the menu.
std::string_view bar_kind(const ViewInputs& in);
BarView bar_view(const ViewInputs& in);
// Compact JSON with the keys in their fixed order; a non-finite level is null.
std::string bar_view_json(const BarView& view);

// "alt+space" -> {"Alt", "Space"}; "windows" -> "Super".
std::vector<std::string> bar_key_labels(std::string_view chord);

// Ring values (mean squares, oldest first) to exactly 12 meter heights in [0, 1].
std::vector<double> meter_levels(const std::vector<float>& ring);
// The newest ring value as 0..16 for the microphone submenu; none for an empty ring.
std::optional<int> mic_level(const std::vector<float>& ring);

}  // namespace bar
