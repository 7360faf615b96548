#pragma once
// minisign signatures, checked with libsodium (Ed25519). Only the prehashed form is accepted: its algorithm tag
// is not covered by the signature, so a verifier that also took the legacy form would accept any package's
// 64-byte BLAKE2b digest, re-tagged as legacy, as a validly signed "package".
#include <sodium/crypto_generichash.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nuvelo {

using MinisignKeyId = std::array<std::uint8_t, 8>;
using Blake2b512 = std::array<std::uint8_t, 64>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};         // over the BLAKE2b-512 digest of the file
  std::string trusted_comment;                      // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature followed by trusted_comment
};

// A public key as the build configuration holds it: the base64 of a whole minisign public-key file (comment line
// and key line). The bare key line ("RW...") of such a file is taken too.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The text of a .minisig file: untrusted comment, signature line, trusted comment, global signature; line ends
// LF or CRLF, the last one optional. A legacy (non-prehashed) signature is refused here.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Incremental BLAKE2b-512, the digest that prehashed signatures sign.
class Blake2bHasher {
 public:
  Blake2bHasher();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Blake2b512 finish();

 private:
  crypto_generichash_state state_;
};

// Checks the key id, the signature over `digest` and the global signature over the trusted comment.
Status verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                              const Blake2b512& digest);
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view message);

}  // namespace nuvelo
