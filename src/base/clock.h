#pragma once
// One clock for every sleep, deadline and time-out of the background tasks, so tests can run time faster.
#include <chrono>
#include <stop_token>

#include "base/time.h"

namespace nuvelo {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  // `speed` > 1 makes this clock run that many times faster than real time (tests).
  explicit Clock(double speed = 1.0);

  // Monotonic time of this clock.
  Instant now() const;
  // Wall time (UTC); never scaled, since it is written into records.
  SystemTime utc_now() const;
  // Real time that a span of this clock takes.
  Duration real(Duration span) const;
  // Sleeps for a span of this clock's time; false when `stop` was requested first.
  bool sleep_for(Duration span, std::stop_token stop = {}) const;
  double speed() const { return speed_; }

 private:
  double speed_;
  Instant origin_;
};

// The real clock.
Clock& system_clock();

}  // namespace nuvelo
