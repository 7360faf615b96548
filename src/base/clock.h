#pragma once
// One clock for every sleep, deadline and time-out of the background tasks, so tests can run time faster or
// move it by hand.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/time.h"

namespace nuvelo {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

namespace detail {
struct ManualClock;
struct ClockAlarm;
}  // namespace detail

// Asks for a clock whose time stands still until the test advances it.
struct ManualTime {};

class Clock {
 public:
  // `speed` > 1 makes this clock run that many times faster than real time (tests).
  explicit Clock(double speed = 1.0);
  // A manual clock: time moves only through advance(); every wait on it wakes when time is moved past its
  // deadline. Copies share one time.
  explicit Clock(ManualTime);

  // Monotonic time of this clock.
  Instant now() const;
  // Wall time (UTC); never scaled, since it is written into records. A manual clock's wall time moves with
  // it.
  SystemTime utc_now() const;
  // Real time that a span of this clock takes. A manual clock answers the span itself: it is used only for
  // limits that no clock of ours can move, like a transfer's time-out.
  Duration real(Duration span) const;
  // Sleeps for a span of this clock's time; false when `stop` was requested first.
  bool sleep_for(Duration span, std::stop_token stop = {}) const;

  // Waits on `cv` until `ready()` holds, `deadline` of this clock has passed, or `stop` is requested; answers
  // ready(). `lock` holds the mutex under which ready() is read and under which it is made true before `cv`
  // is notified. A manual clock lets go of `lock` for a moment on the way in and out, to stay out of its way.
  template <class Ready>
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                  std::stop_token stop, Ready ready) const {
    if (!manual_) {
      const auto left = deadline - now();
      return cv.wait_for(lock, stop, left > Duration::zero() ? real(left) : Duration::zero(), ready);
    }
    lock.unlock();
    Alarm alarm(
        *this, deadline,
        [&cv, m = lock.mutex()] {
          std::lock_guard hold(*m);
          cv.notify_all();
        },
        [&ready, &stop, m = lock.mutex()] {
          std::lock_guard hold(*m);
          return ready() || stop.stop_requested();
        });
    lock.lock();
    cv.wait(lock, stop, [&] { return ready() || now() >= deadline; });
    lock.unlock();
    alarm.cancel();
    lock.lock();
    return ready();
  }

  double speed() const { return speed_; }
  bool manual() const { return manual_ != nullptr; }

  // Calls `wake` (from the thread that advances time) once a manual clock has been moved to or past
  // `deadline`, until cancelled or destroyed; for waits that are not on a condition variable (poll). A clock
  // that runs by itself calls nothing: such waits keep their own time-out.
  class Alarm {
   public:
    // `over`, when given, tells whether the wait has ended for another reason (its condition holds): such a
    // wait no longer counts as pending, even before its thread has come round to cancel the alarm.
    Alarm(const Clock& clock, Instant deadline, std::function<void()> wake, std::function<bool()> over = {});
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;
    ~Alarm() { cancel(); }
    // After it returns, `wake` is not running and will not be called.
    void cancel();

   private:
    std::shared_ptr<detail::ManualClock> state_;
    std::shared_ptr<detail::ClockAlarm> entry_;
  };

  // Manual clock only (test controls). Moves time forward by `span` and wakes every wait whose deadline it
  // reaches.
  void advance(Duration span) const;
  // How many waits on this clock are pending: their deadline is still ahead.
  size_t waiting() const;
  // The earliest deadline among the pending waits.
  std::optional<Instant> next_deadline() const;
  // Waits (real time, at most `limit`) until at least `count` waits on this clock are pending; false on
  // time-out.
  bool await_waiting(size_t count, Duration limit = std::chrono::seconds(30)) const;
  // Waits (real time, at most `limit`) until the earliest pending deadline is `at`; false on time-out.
  bool await_next_deadline(Instant at, Duration limit = std::chrono::seconds(30)) const;

 private:
  double speed_;
  Instant origin_;
  SystemTime wall_origin_;
  std::shared_ptr<detail::ManualClock> manual_;
};

// The real clock.
Clock& system_clock();

}  // namespace nuvelo
