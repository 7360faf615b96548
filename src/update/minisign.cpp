/*
 * Reads minisign public keys and .minisig files, and checks Ed25519 signatures over a BLAKE2b-512
 * digest with libsodium. Both parsers decode base64 through decode_base64 and cut the decoded
 * bytes at fixed offsets: a two-byte algorithm tag, an eight-byte key id, then the key or the
 * signature. verify_minisign hashes a whole message with Blake2bHasher and passes the digest to
 * verify_minisign_digest. A caller holding a large file can feed the hasher piece by piece and
 * call verify_minisign_digest itself. The hasher's constructor and the functions that start
 * libsodium work call ensure_sodium first, so callers need no set-up call.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.h"

namespace nuvelo {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The function-local static makes sodium_init run on the first call only; later calls cost only a
// check of the static's guard.
void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; -1 only when the system has no randomness source, which
  // verification does not need.
  static const int ready = sodium_init();
  (void)ready;
}

// Strict standard base64 with padding, nothing before or after.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  ensure_sodium();
  // Every 4 characters give at most 3 bytes, and the 3 spare bytes keep the buffer large enough
  // and never empty. For example, a 56-character key line gets a 45-byte buffer and decodes to 42
  // bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // No characters are skipped, since the ignore list is null. The end must also reach the text's
  // last character, so trailing bytes, spaces or a line end make the decode fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Splits into lines at LF, dropping one CR before each LF; a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // An empty text gives no lines, and a final LF adds no empty line after it. So "a\r\nb\n" gives
  // "a" and "b", while "a\n\nb" keeps its empty middle line.
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string hex_key_id(const MinisignKeyId& id) {
  // minisign shows the id as a little-endian 64-bit number in upper-case hex.
  std::string out;
  // Runs from the last byte down, each byte as two nibbles. The bytes 01, 02 … 08 therefore print
  // as 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) {
    out += kHexDigitsUpper[id[i] >> 4];
    out += kHexDigitsUpper[id[i] & 15];
  }
  return out;
}

Result<MinisignPublicKey> key_from_line(std::string_view line) {
  const auto raw = decode_base64(line);
  // A decoded key line is 42 bytes: the two-byte tag, the eight-byte key id at offset 2 and the
  // 32-byte Ed25519 key at offset 10.
  if (!raw || raw->size() != 42) return fail("the public key is not a minisign key line");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("the public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  if (text.empty()) return fail("no public key");
  const auto raw = decode_base64(text);
  if (!raw) return fail("the public key is not base64");
  // A 42-byte decode means the text was the bare key line itself, and key_from_line decodes it
  // again. Any other size is taken as a decoded key file and is split into its own lines.
  if (raw->size() == 42) return key_from_line(text);
  // The whole key file: an untrusted comment line, then the key line.
  const std::string_view file(reinterpret_cast<const char*>(raw->data()), raw->size());
  const auto lines = lines_of(file);
  // Exactly two lines are taken. A final line end is allowed, but a blank third line or any
  // further text is refused.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return fail("the public key is not a minisign public-key file");
  return key_from_line(lines[1]);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4) return fail("the signature does not have four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail("the signature has no untrusted comment line");
  const auto sig = decode_base64(lines[1]);
  // A signature line is 74 bytes: the tag at 0, the key id at 2 and the 64-byte signature at 10.
  // The lower-case "Ed" tag is the legacy form and gets its own error, apart from any other tag.
  if (!sig || sig->size() != 74) return fail("the signature line is malformed");
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') return fail("legacy signatures are not accepted");
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return fail("unknown signature algorithm");
  if (!lines[2].starts_with(kTrustedPrefix)) return fail("the signature has no trusted comment line");
  const auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return fail("the global signature is malformed");

  MinisignSignature out;
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  // The comment's text with the prefix cut off, and with any CR already dropped by lines_of. These
  // are the bytes the global signature covers after the signature.
  out.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

Blake2bHasher::Blake2bHasher() {
  ensure_sodium();
  // No key, and the 64-byte output length that the prehashed signature signs. The digest is only
  // written out by finish.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Blake2bHasher::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(&state_, bytes.data(), bytes.size());
}

void Blake2bHasher::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Blake2b512 Blake2bHasher::finish() {
  Blake2b512 digest{};
  crypto_generichash_final(&state_, digest.data(), digest.size());
  return digest;
}

Status verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                              const Blake2b512& digest) {
  ensure_sodium();
  // The key id is compared first, so a package signed with another key gets an error that names
  // both ids rather than a bare mismatch.
  if (signature.key_id != key.key_id)
    return fail("signed with key " + hex_key_id(signature.key_id) + ", expected key " + hex_key_id(key.key_id));
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return fail("the signature does not match the package");
  // The global signature covers the 64 signature bytes followed by the trusted comment's bytes. A
  // comment cannot be exchanged without breaking that signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return fail("the trusted comment's signature does not match");
  return {};
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view message) {
  Blake2bHasher hasher;
  hasher.update(message);
  return verify_minisign_digest(key, signature, hasher.finish());
}

}  // namespace nuvelo
