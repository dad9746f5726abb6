#pragma once
// Time goes through a Clock so tests can run the long waits on a fake one.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

#include "base/channel.h"

namespace base {

using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual std::chrono::system_clock::time_point unix_now() const = 0;
  // Sleeps for d; false when the stop token fired first.
  virtual bool sleep_for(Duration d, std::stop_token stop = {}) = 0;
  // How long one real wait may last while heading for deadline on this clock.
  virtual Duration real_slice(MonoTime deadline) const = 0;

  std::uint64_t unix_seconds() const;  // 0 before 1970
  double unix_seconds_with_fraction() const;  // 0 before 1970
  std::int64_t unix_millis() const;

  // Waits on cv (with lock held) until pred() holds, the deadline passes on this
  // clock, or stop fires. Returns pred().
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, MonoTime deadline,
                  const std::function<bool()>& pred, std::stop_token stop = {});

  // Receives from rx until the deadline on this clock.
  template <typename T>
  Received<T> recv_until(Receiver<T>& rx, MonoTime deadline) {
    for (;;) {
      Duration slice = real_slice(deadline);
      if (slice <= Duration::zero()) {
        if (auto v = rx.try_recv()) return {RecvStatus::Value, std::move(v)};
        return {rx.senders_gone() ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
      }
      auto r = rx.recv_for(slice);
      if (r.status != RecvStatus::Timeout) return r;
    }
  }
  // The same, also ending (as a time-out) once stop is asked.
  template <typename T>
  Received<T> recv_until(Receiver<T>& rx, MonoTime deadline, std::stop_token stop) {
    while (!stop.stop_requested()) {
      Duration slice = real_slice(deadline);
      if (slice <= Duration::zero()) {
        if (auto v = rx.try_recv()) return {RecvStatus::Value, std::move(v)};
        return {rx.senders_gone() ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
      }
      auto r = rx.recv_until(std::chrono::steady_clock::now() + slice, stop);
      if (r.status != RecvStatus::Timeout) return r;
    }
    return {RecvStatus::Timeout, std::nullopt};
  }
};

// The machine's clocks.
class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point unix_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(Duration d, std::stop_token stop = {}) override;
  Duration real_slice(MonoTime deadline) const override { return deadline - now(); }
};

Clock& system_clock();

// A clock that moves only when told. With auto_advance, sleep_for moves it by the
// asked time at once, so loops with long sleeps run instantly.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(bool auto_advance = false,
                     std::chrono::system_clock::time_point unix_start = std::chrono::system_clock::time_point(
                         std::chrono::seconds(1'800'000'000)));
  MonoTime now() const override;
  std::chrono::system_clock::time_point unix_now() const override;
  bool sleep_for(Duration d, std::stop_token stop = {}) override;
  Duration real_slice(MonoTime deadline) const override;

  void advance(Duration d);
  void set_unix(std::chrono::system_clock::time_point t);
  // Threads blocked in sleep_for right now (lets tests advance only once a sleeper waits).
  int sleepers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any moved_;
  bool auto_advance_;
  Duration elapsed_{};
  int sleepers_ = 0;
  std::chrono::system_clock::time_point unix_start_;
};

}  // namespace base
