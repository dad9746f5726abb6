#include "bar_state/bar_state.h"

#include <algorithm>
#include <condition_variable>

#include <fmt/format.h>

namespace bar {
namespace {

struct Shared {
  std::mutex mutex;
  BarState state;
  Shared() { state.phase_time = base::system_clock().now(); }
};

// A function-local static is built on first use, even when several threads arrive together, so
// callers do not depend on the initialisation order of globals.
Shared& shared() {
  static Shared s;
  return s;
}

struct Wakes {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::uint64_t count = 0;
};

Wakes& wakes() {
  static Wakes w;
  return w;
}

std::mutex window_rect_mutex;
WindowRect window_rect;
std::optional<std::vector<WindowRect>> drawn;  // under window_rect_mutex

bool holds(const WindowRect& r, std::int64_t x, std::int64_t y) {
  return r.x <= x && x < std::int64_t{r.x} + r.width && r.y <= y && y < std::int64_t{r.y} + r.height;
}

}  // namespace

// Compares only the field that matters for the kind: a leftover text or hands_free value does not
// make two thinking phases differ.
bool BarPhase::operator==(const BarPhase& o) const {
  if (kind != o.kind) return false;
  if (kind == PhaseKind::Listening) return hands_free == o.hands_free;
  if (kind == PhaseKind::Error) return text == o.text;
  return true;
}

BarStateLock bar_state_lock() { return BarStateLock(shared().mutex, shared().state); }

void bar_wake() {
  Wakes& w = wakes();
  {
    // The count changes under the mutex that bar_rest waits with, so a wake cannot slip in between
    // its check and its sleep.
    std::lock_guard lock(w.mutex);
    ++w.count;
  }
  w.cv.notify_all();
}

std::uint64_t bar_wakes() {
  Wakes& w = wakes();
  std::lock_guard lock(w.mutex);
  return w.count;
}

bool bar_rest(base::Clock& clock, base::MonoTime deadline, std::uint64_t seen, std::stop_token stop) {
  Wakes& w = wakes();
  std::unique_lock lock(w.mutex);
  clock.wait_until(
      lock, w.cv, deadline, [&] { return w.count != seen; }, stop);
  return !stop.stop_requested();
}

void bar_set_phase(BarPhase phase, base::Clock& clock) {
  bool idle = false;
  {
    auto s = bar_state_lock();
    // Setting the same phase again keeps phase_time, so the seconds shown and the error's expiry
    // run on from its first start.
    if (!(s->phase == phase)) {
      s->phase = std::move(phase);
      s->phase_time = clock.now();
    }
    idle = s->phase.kind == PhaseKind::Idle;
  }
  // Any phase other than idle closes the menu, also when the phase was already set.
  if (!idle) bar_menu_open.store(false);
  bar_wake();
}

void bar_set_meter(std::shared_ptr<audio::LevelRing> ring) {
  std::shared_ptr<audio::LevelRing> old;
  {
    auto s = bar_state_lock();
    old = std::exchange(s->meter, std::move(ring));
  }
  bar_wake();
  // The old handle is released here, outside the lock.
}

void bar_set_note(BarNote note, base::Clock& clock) {
  {
    auto s = bar_state_lock();
    s->note = std::move(note);
    s->note_time = clock.now();
  }
  bar_wake();
}

void bar_set_status(std::optional<std::string> status) {
  {
    auto s = bar_state_lock();
    s->status = std::move(status);
  }
  bar_wake();
}

bool bar_replace_status(const std::optional<std::string>& held, std::optional<std::string> status) {
  {
    auto s = bar_state_lock();
    // Compare and replace in one locked step: if another writer has changed the status since the
    // caller read held, that newer text stays and the caller learns it from false.
    if (s->status != held) return false;
    if (held == status) return true;  // nothing the bar shows changes
    s->status = std::move(status);
  }
  bar_wake();
  return true;
}

BarNote missing_device_note(const std::string& wanted, const std::string& using_name) {
  return {fmt::format("{} unplugged \u00b7 using {}", wanted, using_name), "unplug"};
}

BarNote back_device_note(const std::string& name) { return {fmt::format("Using {} again", name), "mic"}; }

std::optional<BarNote> device_note_text(const audio::DeviceNote& note) {
  if (const auto* missing = std::get_if<audio::DeviceMissing>(&note))
    return missing_device_note(missing->wanted, missing->using_name);
  if (const auto* back = std::get_if<audio::DeviceBack>(&note)) return back_device_note(back->name);
  // The remaining alternatives of the variant have nothing to tell the user.
  return std::nullopt;
}

WindowRect bar_window_rect() {
  std::lock_guard lock(window_rect_mutex);
  return window_rect;
}

void set_bar_window_rect(WindowRect rect) {
  std::lock_guard lock(window_rect_mutex);
  window_rect = rect;
}

void set_bar_drawn(std::optional<std::vector<WindowRect>> parts) {
  std::lock_guard lock(window_rect_mutex);
  drawn = std::move(parts);
}

bool bar_draws_at(std::int64_t x, std::int64_t y) {
  std::lock_guard lock(window_rect_mutex);
  if (!drawn) return holds(window_rect, x, y);
  return std::ranges::any_of(*drawn, [&](const WindowRect& r) { return holds(r, x, y); });
}

}  // namespace bar
