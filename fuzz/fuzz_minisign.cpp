// minisign public keys and signature files: reading any text is safe, and a signature that reads is checked
// against a key without harm (and, being made up, never verifies).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto key = nuvelo::parse_minisign_public_key(text);
  const auto signature = nuvelo::parse_minisign_signature(text);
  if (signature) {
    nuvelo::MinisignPublicKey some_key = key ? *key : nuvelo::MinisignPublicKey{};
    some_key.key_id = signature->key_id;
    (void)nuvelo::verify_minisign(some_key, *signature, text);
  }
  return 0;
}
