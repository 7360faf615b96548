// The update manifest: any text either is refused or offers an update whose version ranks above the running
// one, whose address is allowed and whose signature reads and names that version.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const nuvelo::SemVer current = *nuvelo::parse_semver("0.4.3");
  const auto update = nuvelo::parse_update_manifest(text, "linux-x86_64", current);
  if (!update || !*update) return 0;
  const auto version = nuvelo::parse_semver((*update)->version);
  const auto signature = nuvelo::parse_minisign_signature((*update)->signature);
  if (!version || *version <= current || !nuvelo::is_allowed_update_url((*update)->url) || !signature ||
      signature->trusted_comment != nuvelo::update_trusted_comment((*update)->version))
    std::abort();
  return 0;
}
