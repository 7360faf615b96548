#include "base/clock.h"

#include <condition_variable>
#include <mutex>

namespace nuvelo {

Clock::Clock(double speed) : speed_(speed), origin_(std::chrono::steady_clock::now()) {}

Instant Clock::now() const {
  const auto elapsed = std::chrono::steady_clock::now() - origin_;
  return origin_ + std::chrono::duration_cast<Duration>(elapsed * speed_);
}

SystemTime Clock::utc_now() const { return std::chrono::system_clock::now(); }

Duration Clock::real(Duration span) const { return std::chrono::duration_cast<Duration>(span / speed_); }

bool Clock::sleep_for(Duration span, std::stop_token stop) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, real(span), [] { return false; });
}

Clock& system_clock() {
  static Clock clock;
  return clock;
}

}  // namespace nuvelo
