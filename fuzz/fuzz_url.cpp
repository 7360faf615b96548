// URL reading: a URL written back reads as the same URL (same parts, same text), as the WHATWG rules require.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = nuvelo::parse_url(text);
  if (!url) return 0;
  (void)url->origin();
  const std::string href = url->href();
  const auto again = nuvelo::parse_url(href);
  if (!again) std::abort();
  if (again->href() != href || again->host != url->host || again->path != url->path || again->port != url->port ||
      again->query != url->query || again->fragment != url->fragment || again->userinfo != url->userinfo)
    std::abort();
  return 0;
}
