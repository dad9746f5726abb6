#pragma once
// A process-wide slot filled once; readers take no lock and accept "not filled yet".

#include <atomic>
#include <optional>
#include <utility>

namespace base {

template <typename T>
class OnceSlot {
 public:
  // Fills the slot; a second fill keeps the first value and drops the new one.
  bool set(T value) {
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) return false;
    value_.emplace(std::move(value));
    state_.store(kFull, std::memory_order_release);
    return true;
  }
  // The value once published, else nullptr.
  const T* get() const {
    if (state_.load(std::memory_order_acquire) != kFull) return nullptr;
    return &*value_;
  }

 private:
  static constexpr int kEmpty = 0, kFilling = 1, kFull = 2;
  std::atomic<int> state_{kEmpty};
  std::optional<T> value_;
};

}  // namespace base
