#pragma once
// Multi-producer, single-consumer unbounded channel.
// A send fails once the receiver is gone; a receive reports closed once every
// sender is gone and the queue is empty.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace base {

enum class RecvStatus { Value, Timeout, Closed };

template <typename T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
  explicit operator bool() const { return status == RecvStatus::Value; }
};

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<T> queue;
  int senders = 0;
  bool receiver_alive = true;
  std::function<void()> notify;  // the receiver's wake-up, run under the mutex
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (or this sender is empty); the value is dropped.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      if (state_->notify) state_->notify();
    }
    state_->ready.notify_one();
    return true;
  }
  bool valid() const { return state_ != nullptr; }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
      if (state_->notify) state_->notify();
    }
    state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for a value; nullopt once every sender is gone and nothing is left.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop(lock);
  }

  // Like recv, but also returns (as nullopt) when the stop token is triggered.
  std::optional<T> recv(std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, stop, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return pop(lock);
  }

  // Waits until the steady-clock deadline at most.
  Received<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    bool woke = state_->ready.wait_until(lock, deadline, [&] {
      return !state_->queue.empty() || state_->senders == 0;
    });
    if (auto v = pop(lock)) return {RecvStatus::Value, std::move(v)};
    if (woke && state_->senders == 0) return {RecvStatus::Closed, std::nullopt};
    return {RecvStatus::Timeout, std::nullopt};
  }
  // The same, also ending (as a time-out) once stop is asked.
  Received<T> recv_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    bool woke = state_->ready.wait_until(lock, stop, deadline, [&] {
      return !state_->queue.empty() || state_->senders == 0;
    });
    if (auto v = pop(lock)) return {RecvStatus::Value, std::move(v)};
    if (woke && state_->senders == 0) return {RecvStatus::Closed, std::nullopt};
    return {RecvStatus::Timeout, std::nullopt};
  }
  template <typename Rep, typename Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }

  // True once every sender is gone (values may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }
  bool valid() const { return state_ != nullptr; }

  // Runs fn after every send and when a sender goes, so a receiver that waits on
  // more than this channel can be woken. fn runs under the channel's lock: it may
  // only signal, never touch the channel. An empty fn removes it.
  void set_notify(std::function<void()> fn) {
    std::lock_guard lock(state_->mutex);
    state_->notify = std::move(fn);
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    return v;
  }
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    state_->notify = nullptr;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  Sender<T> tx(state);
  Receiver<T> rx(std::move(state));
  return {std::move(tx), std::move(rx)};
}

}  // namespace base
