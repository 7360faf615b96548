#pragma once
// An unbounded multi-producer, single-consumer queue. The receiver sees "closed" once the last Sender is gone
// and the queue is drained; a send after the Receiver is gone is dropped and answers false.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "base/clock.h"

namespace nuvelo {

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }
  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
    }
    core_->ready.notify_all();
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

struct Closed {};
struct TimedOut {};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    core_ = std::move(other.core_);
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next value; none when the channel is closed and empty or `stop` was requested.
  std::optional<T> recv(std::stop_token stop = {}) {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, stop, [&] { return has_news(); });
    return take(lock);
  }

  // Waits until a real-time deadline: a value, TimedOut, or Closed (also when `stop` was requested).
  std::variant<T, TimedOut, Closed> recv_until(std::chrono::steady_clock::time_point deadline,
                                               std::stop_token stop = {}) {
    std::unique_lock lock(core_->mutex);
    const bool ready = core_->ready.wait_until(lock, stop, deadline, [&] { return has_news(); });
    return timed_take(lock, ready, stop);
  }

  // The same, with the deadline on `clock`: a manual clock's waiter wakes when the test moves time past it.
  std::variant<T, TimedOut, Closed> recv_until(const Clock& clock, Instant deadline, std::stop_token stop = {}) {
    std::unique_lock lock(core_->mutex);
    const bool ready = clock.wait_until(core_->ready, lock, deadline, stop, [&] { return has_news(); });
    return timed_take(lock, ready, stop);
  }

  // Nothing waiting right now.
  bool empty() const {
    std::lock_guard lock(core_->mutex);
    return core_->queue.empty();
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(core_->mutex);
    return take(lock);
  }

  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
  }

 private:
  // A value to take, or no sender left. Called with the mutex held.
  bool has_news() const { return !core_->queue.empty() || core_->senders == 0; }

  // What a wait with a deadline ends with, once `ready` tells whether it ended before the deadline.
  std::variant<T, TimedOut, Closed> timed_take(std::unique_lock<std::mutex>& lock, bool ready,
                                               const std::stop_token& stop) {
    if (stop.stop_requested() && core_->queue.empty()) return Closed{};
    if (!ready) return TimedOut{};
    if (auto v = take(lock)) return std::move(*v);
    return Closed{};
  }

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace nuvelo
