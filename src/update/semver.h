#pragma once
// Semantic versions (semver.org 2.0.0): what the updater compares the manifest's version with.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvelo {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after '-'
  std::string build;                     // after '+'; no part in precedence

  // Precedence: numbers first, then a pre-release ranks below its release; identifiers compare numerically
  // when both are numeric, numeric ones rank below alphanumeric ones, and a longer list wins a tie.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  // Equal precedence (the build part is ignored, as in the ordering).
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Exactly the grammar of semver.org: no leading 'v', no leading zeros in numbers, no empty identifiers,
// no surrounding white space. None when the text breaks it.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace nuvelo
