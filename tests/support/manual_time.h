#pragma once
// Drives a manual clock for code under test that waits on it.
#include <chrono>
#include <cstddef>

#include "base/clock.h"

namespace nuvelo::testing {

// Moves `clock` from one pending deadline to the next, each time once `parked` waits on it are pending (the
// threads under test are all asleep on the clock), until `done()` holds. False when it still does not after
// `span` of the clock's time, or when the threads do not all come back to the clock within a real minute
// (stuck).
template <class Done>
bool advance_until(const Clock& clock, Done&& done, Duration span, size_t parked = 1) {
  const Instant end = clock.now() + span;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    // The threads may also reach `done` and stop waiting on the clock altogether (a task that ended).
    while (!clock.await_waiting(parked, std::chrono::milliseconds(10))) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
    }
    if (done()) return true;
    const auto next = clock.next_deadline();
    if (!next || *next > end) return false;
    clock.advance(*next - clock.now());
  }
  return true;
}

// Moves `clock` on by `span`, stopping at each pending deadline on the way once `parked` waits are pending.
// With `parked` 0 nothing is waited for: time moves through whatever deadlines are pending now.
inline bool advance_by(const Clock& clock, Duration span, size_t parked = 1) {
  const Instant end = clock.now() + span;
  advance_until(
      clock, [] { return false; }, span, parked);
  if (!clock.await_waiting(parked, std::chrono::minutes(1))) return false;
  clock.advance(end - clock.now());
  return true;
}

}  // namespace nuvelo::testing
