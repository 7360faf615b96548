/*
 * Parses version text into SemVer and orders versions by semver precedence. parse_semver first
 * takes off the build part at the first '+', then the pre-release at the first '-' of what is
 * left, and then requires exactly three numeric parts. This order means a '-' inside build
 * metadata never starts a pre-release. The ordering compares the three numbers, then the
 * pre-release identifiers pair by pair, and never looks at the build part.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace nuvelo {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric part: digits only, no leading zero, fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // "0" and "42" pass and "07" is refused. "18446744073709551616" (2^64) fails in from_chars as
  // out of range.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty parts are kept: "1..2" gives "1", "", "2", and an empty text gives one empty part. The
// callers then refuse those parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Numeric identifiers have no leading zeros, so the longer one is larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  // By this order "Beta" ranks below "alpha", since upper-case letters come first in ASCII.
  return a.compare(b) <=> 0;  // ASCII order
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version with a pre-release ranks below the same version without one: 1.0.0-rc.1 < 1.0.0.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // All shared identifiers are equal, so the longer list wins: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    // Build identifiers may have leading zeros. An empty build after '+', or an empty part such as
    // "+a..b", is refused.
    for (const auto part : split(build, '.'))
      if (!is_identifier(part)) return std::nullopt;
    v.build = build;
    text = text.substr(0, plus);
  }
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) return std::nullopt;
      v.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace nuvelo
