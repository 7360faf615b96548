/*
 * Keeps a Clock's time either from the steady clock, scaled by its speed, or, for a manual clock,
 * from an atomic count of ticks that only advance() moves. Each wait on a manual clock registers a
 * ClockAlarm in the shared list. advance() calls the wake of every alarm it reaches, under the
 * list mutex, then notifies `changed`. The test helpers waiting(), next_deadline(),
 * await_waiting() and await_next_deadline() watch that list to count the pending waits. Cancelling
 * an alarm takes the same mutex, so cancel() cannot return while that alarm's wake is running.
 */
#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <stdexcept>

namespace nuvelo {

namespace detail {

struct ClockAlarm {
  Instant deadline;
  std::function<void()> wake;
  std::function<bool()> over;

  // A wait is pending while its deadline is strictly after `now` and its `over` check, when given,
  // does not hold yet. An alarm whose deadline equals `now` has already been reached.
  bool pending(Instant now) const { return deadline > now && !(over && over()); }
};

struct ManualClock {
  // Ticks of Duration since origin_. It is atomic so that now() can read it without taking the
  // mutex.
  std::atomic<Duration::rep> elapsed{0};
  // Guards `alarms`; held while an alarm's `wake` runs, so cancelling waits for it.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::list<std::shared_ptr<ClockAlarm>> alarms;
};
}  // namespace detail

Clock::Clock(double speed)
    : speed_(speed),
      origin_(std::chrono::steady_clock::now()),
      wall_origin_(std::chrono::system_clock::now()) {}

Clock::Clock(ManualTime) : Clock(1.0) { manual_ = std::make_shared<detail::ManualClock>(); }

Instant Clock::now() const {
  // Manual time is origin_ plus the stored ticks, so a fresh manual clock reads exactly origin_.
  if (manual_) return origin_ + Duration(manual_->elapsed.load(std::memory_order_acquire));
  const auto elapsed = std::chrono::steady_clock::now() - origin_;
  // Real elapsed time is multiplied by the speed. At speed 10, two real seconds after
  // construction, now() reads origin_ plus 20 s.
  return origin_ + std::chrono::duration_cast<Duration>(elapsed * speed_);
}

SystemTime Clock::utc_now() const {
  if (manual_) {
    // Wall time starts from the wall clock reading taken at construction and moves only with
    // advance().
    return wall_origin_ + std::chrono::duration_cast<SystemTime::duration>(
                              Duration(manual_->elapsed.load(std::memory_order_acquire)));
  }
  return std::chrono::system_clock::now();
}

Duration Clock::real(Duration span) const {
  if (manual_) return span;
  // At speed 10, a span of 20 s of this clock takes 2 s of real time.
  return std::chrono::duration_cast<Duration>(span / speed_);
}

bool Clock::sleep_for(Duration span, std::stop_token stop) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so only the deadline or a stop request ends this wait. The local
  // mutex and condition variable exist only to give wait_until something to block on.
  wait_until(cv, lock, now() + span, stop, [] { return false; });
  return !stop.stop_requested();
}

Clock::Alarm::Alarm(const Clock& clock, Instant deadline, std::function<void()> wake,
                    std::function<bool()> over)
    : state_(clock.manual_) {
  if (!state_) return;
  entry_ =
      std::make_shared<detail::ClockAlarm>(detail::ClockAlarm{deadline, std::move(wake), std::move(over)});
  {
    std::lock_guard lock(state_->mutex);
    state_->alarms.push_back(entry_);
  }
  state_->changed.notify_all();
}

void Clock::Alarm::cancel() {
  if (!state_ || !entry_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->alarms.remove(entry_);
  }
  state_->changed.notify_all();
  entry_.reset();
}

void Clock::advance(Duration span) const {
  if (!manual_) throw std::logic_error("advance on a clock that runs by itself");
  {
    std::lock_guard lock(manual_->mutex);
    const Instant to = now() + span;
    // The new time is read and stored under the mutex, so concurrent advances each add their whole
    // span.
    manual_->elapsed.store((to - origin_).count(), std::memory_order_release);
    // Under the mutex: an alarm cannot be cancelled (and its wait's objects destroyed) while it is being
    // woken.
    for (const auto& entry : manual_->alarms) {
      // Every listed alarm at or before the new time is woken, including one that an earlier
      // advance already woke and that has not been cancelled yet.
      if (entry->deadline <= to) entry->wake();
    }
  }
  manual_->changed.notify_all();
}

namespace {

// Waits whose deadline is still ahead; those already reached are on their way out.
size_t pending(const detail::ManualClock& manual, Instant now) {
  return static_cast<size_t>(
      std::ranges::count_if(manual.alarms, [&](const auto& entry) { return entry->pending(now); }));
}

}  // namespace

size_t Clock::waiting() const {
  if (!manual_) return 0;
  std::lock_guard lock(manual_->mutex);
  return pending(*manual_, now());
}

namespace {

std::optional<Instant> earliest(const detail::ManualClock& manual, Instant now) {
  std::optional<Instant> first;
  for (const auto& entry : manual.alarms) {
    // Keeps the smallest deadline among the pending entries. The result is none when no wait is
    // pending.
    if (entry->pending(now) && (!first || entry->deadline < *first)) first = entry->deadline;
  }
  return first;
}

}  // namespace

std::optional<Instant> Clock::next_deadline() const {
  if (!manual_) return std::nullopt;
  std::lock_guard lock(manual_->mutex);
  return earliest(*manual_, now());
}

bool Clock::await_next_deadline(Instant at, Duration limit) const {
  if (!manual_) return false;
  std::unique_lock lock(manual_->mutex);
  // The predicate is checked again on each notification of `changed` (an alarm added or cancelled,
  // time advanced) and on spurious wakeups.
  return manual_->changed.wait_for(lock, limit, [&] { return earliest(*manual_, now()) == at; });
}

bool Clock::await_waiting(size_t count, Duration limit) const {
  if (!manual_) return false;
  std::unique_lock lock(manual_->mutex);
  return manual_->changed.wait_for(lock, limit, [&] { return pending(*manual_, now()) >= count; });
}

Clock& system_clock() {
  // A function-local static, built on the first call with speed 1.0.
  static Clock clock;
  return clock;
}

}  // namespace nuvelo
