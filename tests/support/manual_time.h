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
  while (!done()) {
    if (!clock.await_waiting(parked, std::chrono::minutes(1))) return done();
    if (done()) return true;
    const auto next = clock.next_deadline();
    if (!next || *next > end) return false;
    clock.advance(*next - clock.now());
  }
  return true;
}

}  // namespace nuvelo::testing
