#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nuvelo {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-14T11:19:01.250+00:00": the fraction is left out when zero, else 3, 6 or 9 digits (the fewest that
// are exact); the offset is always "+00:00", never "Z".
std::string rfc3339_utc(SystemTime t);
// Strict RFC 3339 date-time: "T", "t" or " " between date and time, optional fraction, "Z", "z" or a numeric
// offset below 24 h, nothing after it. A seconds value of 60 is taken as a leap second.
std::optional<SystemTime> parse_rfc3339(std::string_view text);
// strftime in local time, for file names.
std::string local_time_text(SystemTime t, const char* pattern);

}  // namespace nuvelo
