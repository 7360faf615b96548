// RFC 3339 reading: no input overflows, and every time point read is written back as a text that reads as the
// same time point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto t = nuvelo::parse_rfc3339(text);
  if (!t) return 0;
  const std::string written = nuvelo::rfc3339_utc(*t);
  const auto again = nuvelo::parse_rfc3339(written);
  if (!again || *again != *t) std::abort();
  return 0;
}
