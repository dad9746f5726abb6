/*
 * Simulates the desktop's event tap: create_tap registers a record, and deliver_event passes
 * scripted events to its callback and returns the verdict. The state sits in one static SimTaps,
 * where the newest tap is the live one and hears events only once enabled. One mutex guards that
 * state and another serialises callbacks; the first is released before a callback runs, so a
 * callback may call set_enabled without a deadlock.
 */
#include "platform/event_tap_sim.h"

#include <condition_variable>
#include <mutex>

namespace platform::sim {

namespace {

struct TapRecord {
  std::uint64_t mask = 0;
  TapCallback callback;
  bool enabled = false;
};

struct SimTaps {
  std::mutex mutex;
  std::shared_ptr<TapRecord> live;
  // Serialises callbacks, as one run loop would.
  std::mutex callback_mutex;
  // How many of the coming create_tap calls still fail.
  int refusals = 0;
  std::uint64_t flags_state = 0;
};

SimTaps& taps() {
  static SimTaps t;
  return t;
}

class SimEventTap final : public EventTap {
 public:
  explicit SimEventTap(std::shared_ptr<TapRecord> record) : record_(std::move(record)) {}
  ~SimEventTap() override {
    auto& t = taps();
    std::lock_guard lock(t.mutex);
    // An older tap may be destroyed after a newer one took its place; the newer one must then stay
    // live.
    if (t.live == record_) t.live.reset();
  }
  void set_enabled(bool on) override {
    std::lock_guard lock(taps().mutex);
    record_->enabled = on;
  }
  void run(std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so only a stop request ends the wait. Callbacks run on the
    // thread that calls deliver_event or disable_tap, not here.
    cv.wait(lock, stop, [] { return false; });
  }

 private:
  std::shared_ptr<TapRecord> record_;
};

bool in_mask(std::uint64_t mask, TapEventType type) {
  auto bit = static_cast<std::uint32_t>(type);
  // The disabled notices lie far above 63, and shifting by that much would be undefined. KeyDown
  // is 10, so it tests bit 10, 0x400.
  return bit < 64 && (mask >> bit & 1);
}

std::shared_ptr<TapRecord> live_tap() {
  auto& t = taps();
  std::lock_guard lock(t.mutex);
  // The shared copy keeps the record alive if its tap is destroyed during a delivery.
  return t.live;
}

TapVerdict run_callback(const std::shared_ptr<TapRecord>& tap, const TapEvent& event) {
  std::lock_guard lock(taps().callback_mutex);
  return tap->callback(event);
}

}  // namespace

base::Result<std::unique_ptr<EventTap>> SimEventTapService::create_tap(std::uint64_t event_mask,
                                                                        TapCallback callback) {
  auto& t = taps();
  std::lock_guard lock(t.mutex);
  if (t.refusals > 0) {
    --t.refusals;
    return base::fail("event tap: not permitted");
  }
  auto record = std::make_shared<TapRecord>(TapRecord{event_mask, std::move(callback), false});
  t.live = record;
  return std::make_unique<SimEventTap>(std::move(record));
}

std::uint64_t SimEventTapService::modifier_flags_state() {
  std::lock_guard lock(taps().mutex);
  return taps().flags_state;
}

std::shared_ptr<SimEventTapService> sim_event_tap_service() {
  static auto service = std::make_shared<SimEventTapService>();
  return service;
}

std::optional<TapVerdict> deliver_event(const TapEvent& event) {
  // Comes before the tap is looked up, so modifier_flags_state answers the new flags even when no
  // tap hears the event.
  if (event.type == TapEventType::FlagsChanged) set_modifier_flags_state(event.flags);
  auto tap = live_tap();
  if (!tap) return std::nullopt;
  {
    std::lock_guard lock(taps().mutex);
    // No value means that the callback was not asked, which differs from a Pass.
    if (!tap->enabled || !in_mask(tap->mask, event.type)) return std::nullopt;
  }
  return run_callback(tap, event);
}

void disable_tap(TapEventType notice) {
  auto tap = live_tap();
  if (!tap) return;
  {
    std::lock_guard lock(taps().mutex);
    // Switched off before the notice, so that a callback which enables the tap again has the last
    // word. The notice skips the mask, where it has no bit.
    tap->enabled = false;
  }
  TapEvent event;
  event.type = notice;
  run_callback(tap, event);
}

bool tap_enabled() {
  // Must precede the lock: live_tap takes the same mutex, which is not recursive.
  auto tap = live_tap();
  std::lock_guard lock(taps().mutex);
  return tap && tap->enabled;
}

bool tap_exists() { return live_tap() != nullptr; }

void refuse_tap_creation(int n) {
  std::lock_guard lock(taps().mutex);
  // Replaces the count rather than adding to it: after 2, two creations fail and the third
  // succeeds.
  taps().refusals = n;
}

void set_modifier_flags_state(std::uint64_t flags) {
  std::lock_guard lock(taps().mutex);
  taps().flags_state = flags;
}

TapEvent key_event(std::int64_t keycode, bool down, std::int64_t user_data) {
  TapEvent e;
  e.type = down ? TapEventType::KeyDown : TapEventType::KeyUp;
  e.keycode = keycode;
  e.user_data = user_data;
  return e;
}

TapEvent flags_event(std::int64_t keycode, std::uint64_t flags, std::int64_t user_data) {
  TapEvent e;
  e.type = TapEventType::FlagsChanged;
  e.keycode = keycode;
  e.flags = flags;
  e.user_data = user_data;
  return e;
}

TapEvent other_mouse_event(std::int64_t button, bool down) {
  TapEvent e;
  e.type = down ? TapEventType::OtherMouseDown : TapEventType::OtherMouseUp;
  e.button = button;
  return e;
}

TapEvent mouse_down_event(bool left, double x, double y) {
  TapEvent e;
  e.type = left ? TapEventType::LeftMouseDown : TapEventType::RightMouseDown;
  e.x = x;
  e.y = y;
  return e;
}

void reset_event_taps() {
  auto& t = taps();
  std::lock_guard lock(t.mutex);
  // A tap object still held keeps its own record but gets no more events.
  t.live.reset();
  t.refusals = 0;
  t.flags_state = 0;
}

}  // namespace platform::sim
