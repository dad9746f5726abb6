#include "platform/sim/event_tap_sim.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sim/sim_desktop.h"

namespace platform::sim {

namespace {

// Shared by the tap's handle and the live slot. The mask and callback stay as created; enabled
// changes under SimTaps::mutex.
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
  KeyFlags flags_state = KeyFlags::NoFlags;
  std::vector<std::pair<Key, KeyFlags>> held_elsewhere;
  std::vector<TapGrab> grabs;  // what the live tap holds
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
    if (t.live == record_) t.live.reset();
  }
  void set_enabled(bool on) override {
    std::lock_guard lock(taps().mutex);
    record_->enabled = on;
  }
  std::vector<TapGrab> set_grabs(const std::vector<TapGrab>& grabs) override {
    auto& t = taps();
    std::lock_guard lock(t.mutex);
    std::vector<TapGrab> refused;
    t.grabs.clear();
    for (const auto& g : grabs) {
      if (std::ranges::find(t.held_elsewhere, std::pair{g.key, g.modifiers}) != t.held_elsewhere.end()) {
        refused.push_back(g);
      } else {
        t.grabs.push_back(g);
      }
    }
    return refused;
  }
  void run(std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
  }

 private:
  std::shared_ptr<TapRecord> record_;
};

// The type's value is its bit number: a value of 10 needs 1 << 10 in the mask. Shifting by 64 or
// more is undefined, so such types count as not in the mask.
bool in_mask(std::uint64_t mask, TapEventType type) {
  auto bit = static_cast<std::uint32_t>(type);
  return bit < 64 && (mask >> bit & 1);
}

// The returned copy keeps the record alive through a callback even if the handle is destroyed
// meanwhile.
std::shared_ptr<TapRecord> live_tap() {
  auto& t = taps();
  std::lock_guard lock(t.mutex);
  return t.live;
}

TapVerdict run_callback(const std::shared_ptr<TapRecord>& tap, const TapEvent& event) {
  std::lock_guard lock(taps().callback_mutex);
  return tap->callback(event);
}

}  // namespace

TapEvent tap_event_from(const KeyEvent& posted) {
  TapEvent e;
  switch (posted.type) {
    case KeyEventType::KeyDown: e.type = TapEventType::KeyDown; break;
    case KeyEventType::KeyUp: e.type = TapEventType::KeyUp; break;
    case KeyEventType::FlagsChanged: e.type = TapEventType::FlagsChanged; break;
    case KeyEventType::OtherMouseDown: e.type = TapEventType::OtherMouseDown; break;
    case KeyEventType::OtherMouseUp: e.type = TapEventType::OtherMouseUp; break;
  }
  e.keycode = posted.key_code;
  e.flags = posted.flags;
  e.button = posted.button;
  e.user_data = posted.user_data;
  e.x = posted.x;
  e.y = posted.y;
  return e;
}

base::Result<std::unique_ptr<EventTap>> SimEventTapService::create_tap(std::uint64_t event_mask, TapCallback callback) {
  auto& t = taps();
  std::lock_guard lock(t.mutex);
  auto desktop = current_sim_desktop();
  if (!desktop->listen_event_access()) return base::fail("event tap: input monitoring is not permitted");
  desktop->set_post_observer([](const KeyEvent& posted) { deliver_event(tap_event_from(posted)); });
  auto record = std::make_shared<TapRecord>(TapRecord{event_mask, std::move(callback), false});
  t.live = record;
  return std::make_unique<SimEventTap>(std::move(record));
}

KeyFlags SimEventTapService::modifier_flags_state() {
  std::lock_guard lock(taps().mutex);
  return taps().flags_state;
}

std::shared_ptr<SimEventTapService> sim_event_tap_service() {
  static auto service = std::make_shared<SimEventTapService>();
  return service;
}

std::optional<TapVerdict> deliver_event(const TapEvent& event) {
  // Updated first, so the callback already sees the new state, and it changes even when no tap
  // takes the event.
  if (event.type == TapEventType::FlagsChanged) set_modifier_flags_state(event.flags);
  auto tap = live_tap();
  if (!tap) return std::nullopt;
  {
    std::lock_guard lock(taps().mutex);
    if (!tap->enabled || !in_mask(tap->mask, event.type)) return std::nullopt;
  }
  return run_callback(tap, event);
}

// The notice skips the mask check and reaches the callback after enabled is cleared. The callback
// may call set_enabled(true), as the state mutex is free by then.
void disable_tap(TapEventType notice) {
  auto tap = live_tap();
  if (!tap) return;
  {
    std::lock_guard lock(taps().mutex);
    tap->enabled = false;
  }
  TapEvent event;
  event.type = notice;
  run_callback(tap, event);
}

bool tap_enabled() {
  // Fetched before locking, because live_tap takes the same non-recursive mutex.
  auto tap = live_tap();
  std::lock_guard lock(taps().mutex);
  return tap && tap->enabled;
}

bool tap_exists() { return live_tap() != nullptr; }

void set_modifier_flags_state(KeyFlags flags) {
  std::lock_guard lock(taps().mutex);
  taps().flags_state = flags;
}

// Sets no modifier flags; a test that needs them fills in flags on the result.
TapEvent key_event(Key keycode, bool down, std::int64_t user_data) {
  TapEvent e;
  e.type = down ? TapEventType::KeyDown : TapEventType::KeyUp;
  e.keycode = keycode;
  e.user_data = user_data;
  return e;
}

TapEvent flags_event(Key keycode, KeyFlags flags, std::int64_t user_data) {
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
  t.live.reset();
  t.flags_state = KeyFlags::NoFlags;
  t.held_elsewhere.clear();
  t.grabs.clear();
}

// Entries add up until reset_event_taps clears them.
void set_held_elsewhere(Key key, KeyFlags modifiers) {
  auto& t = taps();
  std::lock_guard lock(t.mutex);
  t.held_elsewhere.emplace_back(key, modifiers);
}

void free_held_elsewhere() {
  auto& t = taps();
  std::lock_guard lock(t.mutex);
  t.held_elsewhere.clear();
}

std::vector<TapGrab> tap_grabs() {
  auto& t = taps();
  std::lock_guard lock(t.mutex);
  return t.grabs;
}

}  // namespace platform::sim
