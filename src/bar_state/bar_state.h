#pragma once
// The floating bar's shared state: one record behind one mutex, and single-byte flags.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.h"
#include "base/clock.h"

namespace bar {

enum class PhaseKind : std::uint8_t { Idle, Listening, Thinking, Error };

// Error texts the controller forms and the bar shows without a retry button.
inline constexpr std::string_view kSwitchedWindowsText = "Not pasted: you switched windows. See History.";
inline constexpr std::string_view kSelectTextFirstText = "Select some text first";

// What the controller is doing, as the bar shows it. Only the payload of the
// phase's own kind takes part in equality.
struct BarPhase {
  PhaseKind kind = PhaseKind::Idle;
  bool hands_free = false;  // Listening
  std::string text;         // Error

  static BarPhase idle() { return {}; }
  static BarPhase listening(bool hands_free) { return {PhaseKind::Listening, hands_free, {}}; }
  static BarPhase thinking() { return {PhaseKind::Thinking, false, {}}; }
  static BarPhase error(std::string text) { return {PhaseKind::Error, false, std::move(text)}; }

  bool operator==(const BarPhase& o) const;
};

// The pill as the page measured it, in CSS pixels relative to the window.
struct BarRect {
  double x = 0, y = 0, w = 0, h = 0;
};

// A box of the open menu (the menu, its submenu) as the page measured it, with
// the radius of its corners; CSS pixels relative to the window.
struct BarMenuPart {
  BarRect rect;
  double radius = 0;
};

// A short notice; icon is "unplug" or "mic".
struct BarNote {
  std::string text;
  std::string icon;
  bool operator==(const BarNote&) const = default;
};

struct BarState {
  std::optional<BarRect> rect;
  std::vector<BarMenuPart> menu;  // none until the page measured its open menu
  std::optional<std::string> status;
  std::optional<BarNote> note;
  base::MonoTime note_time{};
  BarPhase phase;
  base::MonoTime phase_time{};
  std::shared_ptr<audio::LevelRing> meter;
};

// Exclusive access to the one BarState. Hold it for a few field reads or
// writes only, and take no other lock while holding it.
class BarStateLock {
 public:
  BarStateLock(std::mutex& m, BarState& s) : lock_(m), state_(&s) {}
  BarState* operator->() const { return state_; }
  BarState& operator*() const { return *state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  BarState* state_;
};
BarStateLock bar_state_lock();

// Replaces the phase unless it is equal (phase_time then keeps the last real
// change); closes the menu whenever the phase held afterwards is not Idle.
void bar_set_phase(BarPhase phase, base::Clock& clock = base::system_clock());
// Replaces the held level-ring handle (none at Stop, Cancel and failures).
void bar_set_meter(std::shared_ptr<audio::LevelRing> ring);
// The microphone notice of a dictation start; note_time becomes now.
void bar_set_note(BarNote note, base::Clock& clock = base::system_clock());
// The relay notice ("Orvel's server is unreachable"), or none to clear it.
void bar_set_status(std::optional<std::string> status);
// Sets `status` only while the held notice is `held`, so one source's notice
// does not replace or clear another's; true when it did.
bool bar_replace_status(const std::optional<std::string>& held, std::optional<std::string> status);

// The bar thread rests while nothing it shows can change; every change it shows
// (the setters above, the page's commands, the flags below) ends that rest.
void bar_wake();
// The count of wakes so far; a rest waits for it to pass `seen`.
std::uint64_t bar_wakes();
// Rests until a wake after `seen`, the deadline on clock, or stop; false on stop.
bool bar_rest(base::Clock& clock, base::MonoTime deadline, std::uint64_t seen, std::stop_token stop);

// "{} unplugged · using {}" with "unplug", and "Using {} again" with "mic".
BarNote missing_device_note(const std::string& wanted, const std::string& using_name);
BarNote back_device_note(const std::string& name);
// The notice for a capture's device note; none for NoDeviceNote.
std::optional<BarNote> device_note_text(const audio::DeviceNote& note);

// Process-wide single-byte flags; readers tolerate a value one tick old.
inline std::atomic<bool> bar_menu_open{false};
inline std::atomic<bool> bar_drag_active{false};
inline std::atomic<bool> bar_reload_settings{false};  // taken with exchange(false)
inline std::atomic<bool> bar_mic_probe{false};
inline std::atomic<bool> backup_engine_used{false};
inline std::atomic<bool> bar_demo_active{false};

// The bar window in physical pixels, origin at the main screen's top-left.
struct WindowRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};
WindowRect bar_window_rect();
void set_bar_window_rect(WindowRect rect);
// What the bar draws of its window (the pill, the open menu), in the same
// pixels; none: all of the window.
void set_bar_drawn(std::optional<std::vector<WindowRect>> parts);
// Whether the point, in those pixels, falls on what the bar draws.
bool bar_draws_at(std::int64_t x, std::int64_t y);

}  // namespace bar
