// Semantic versions: reading never fails badly, and the order is a total order consistent with itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Two versions from one input: split at the first newline.
  const size_t split = text.find('\n');
  const auto a = nuvelo::parse_semver(text.substr(0, split));
  if (!a) return 0;
  if ((*a <=> *a) != 0) std::abort();
  if (split == std::string_view::npos) return 0;
  const auto b = nuvelo::parse_semver(text.substr(split + 1));
  if (!b) return 0;
  if ((*a <=> *b) != (0 <=> (*b <=> *a))) std::abort();
  return 0;
}
