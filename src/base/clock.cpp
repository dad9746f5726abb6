/*
 * Builds Unix timestamps and interruptible waits on top of a clock's own readings. The shared wait
 * loop asks real_slice how long it may really block, so one loop serves both the machine's clocks
 * and the fake one. The fake clock keeps one elapsed count under its mutex; its monotonic and Unix
 * times both derive from it, so advance() moves them together.
 */
#include "base/clock.h"

#include <thread>

namespace base {

std::uint64_t Clock::unix_seconds() const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(unix_now().time_since_epoch()).count();
  // A negative count would wrap to a huge value in the unsigned cast.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

double Clock::unix_seconds_with_fraction() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(unix_now().time_since_epoch()).count();
  if (ns < 0) return 0.0;
  // Whole seconds and fraction apart, so the seconds stay exact in the double.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::int64_t Clock::unix_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(unix_now().time_since_epoch()).count();
}

bool Clock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, MonoTime deadline,
                       const std::function<bool()>& pred, std::stop_token stop) {
  for (;;) {
    // Tested before the stop token, so a condition that already holds wins over a stop.
    if (pred()) return true;
    if (stop.stop_requested()) return false;
    Duration slice = real_slice(deadline);
    if (slice <= Duration::zero()) return pred();
    cv.wait_for(lock, stop, slice, pred);
  }
}

bool SystemClock::sleep_for(Duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so a spurious wake-up cannot shorten the sleep, and the stop token
  // alone decides the result.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(bool auto_advance, std::chrono::system_clock::time_point unix_start)
    : auto_advance_(auto_advance), unix_start_(unix_start) {}

MonoTime FakeClock::now() const {
  std::lock_guard lock(mutex_);
  // The hour keeps a default MonoTime{} in the past of a fresh fake clock.
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(elapsed_ + std::chrono::hours(1)));
}

std::chrono::system_clock::time_point FakeClock::unix_now() const {
  std::lock_guard lock(mutex_);
  return unix_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

bool FakeClock::sleep_for(Duration d, std::stop_token stop) {
  if (auto_advance_) {
    advance(d);
    return !stop.stop_requested();
  }
  std::unique_lock lock(mutex_);
  Duration until = elapsed_ + d;
  // Counted under the lock that the wait releases, so a test that sees the sleeper and then
  // advances cannot miss it.
  ++sleepers_;
  moved_.wait(lock, stop, [&] { return elapsed_ >= until; });
  --sleepers_;
  return !stop.stop_requested();
}

Duration FakeClock::real_slice(MonoTime deadline) const {
  if (now() >= deadline) return Duration::zero();
  // Poll in short real slices so that advance() is noticed promptly.
  return std::chrono::milliseconds(1);
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
  }
  moved_.notify_all();
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

void FakeClock::set_unix(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  // With 30 s elapsed the start becomes t minus 30 s: unix_now() reads t while now() stays put.
  unix_start_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

}  // namespace base
