/*
 * Converts between system_clock time points and RFC 3339 text in UTC, and formats local time with
 * strftime. Both RFC 3339 directions split a time into whole seconds, handled as calendar fields
 * with std::chrono, and a part below the second, so times before 1970 and near the ends of the
 * clock's range come out right.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>

namespace nuvelo {
namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at `pos`; false when the text is too short or any byte is not a
// digit, so callers need no bounds check first.
bool digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string rfc3339_utc(SystemTime t) {
  // Whole seconds and nanoseconds apart: near the ends of a time point's range, the day's start in nanoseconds
  // would not fit.
  long long secs = duration_cast<seconds>(t.time_since_epoch()).count();
  long long ns = (t.time_since_epoch() - seconds{secs}).count();
  // The cast truncates toward zero: for half a second before 1970, secs is 0 and ns -500000000,
  // which becomes secs -1 and ns 500000000, written 1969-12-31T23:59:59.500+00:00.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  const sys_seconds whole{seconds{secs}};
  const auto day = floor<days>(whole);
  const year_month_day ymd{day};
  const hh_mm_ss hms{whole - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                        static_cast<long>(hms.seconds().count()));
  // Checked from coarsest to finest: 250000000 ns gives ".250", 2000 gives ".000002", 1500 gives
  // ".000001500".
  if (ns % 1'000'000 == 0 && ns != 0) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%03lld", ns / 1'000'000);
  } else if (ns % 1'000 == 0 && ns != 0) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", ns / 1'000);
  } else if (ns != 0) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%09lld", ns);
  }
  std::snprintf(buf + n, sizeof buf - n, "+00:00");
  return buf;
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A seconds value of 60 passes and is added as seconds, so 23:59:60Z reads as the first second
  // of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  long long frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth meet a scale of 0 and are read but dropped: ".1234567891" gives
      // 123456789 ns, truncated and not rounded.
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  long offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Subtracted below, so 10:00+02:00 is 08:00 UTC.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // In whole seconds first: years 0000 to 9999 fit easily there, but a time point holds nanoseconds in 64 bits
  // (about 1677 to 2262), and a date beyond that is refused rather than wrapped round to another one.
  const long long whole =
      (sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_min}).time_since_epoch().count();
  // Before 1970 the fraction is counted from the next whole second, so the earliest time point still fits.
  const bool before_epoch = whole < 0;
  long long ns = 0;
  // Example: whole -1 with a fraction of .25 gives 0 * 10^9 + (250000000 - 10^9) = -750000000 ns,
  // the same instant as -1 s plus 0.25 s.
  if (__builtin_mul_overflow(before_epoch ? whole + 1 : whole, 1'000'000'000LL, &ns) ||
      __builtin_add_overflow(ns, before_epoch ? frac_ns - 1'000'000'000LL : frac_ns, &ns))
    return std::nullopt;
  return SystemTime(duration_cast<system_clock::duration>(nanoseconds{ns}));
}

std::string local_time_text(SystemTime t, const char* pattern) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[128];
  // strftime answers 0 when the text and its terminator do not fit in 128 bytes, and the result is
  // then empty.
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace nuvelo
