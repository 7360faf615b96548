#pragma once
#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nuvelo {

struct FileDigest {
  std::string sha256;            // 64 lower-case hex digits
  std::uint64_t byte_count = 0;  // bytes read to compute it
};

// SHA-256 fed piece by piece, for bytes that are hashed as they pass (a body while it is sent).
class Sha256 {
 public:
  // Fails only when the library has no SHA-256.
  static Result<Sha256> create();

  void update(std::string_view bytes);
  // The digest of everything fed since the start or the last restart, as 64 lower-case hex digits; the hasher
  // then starts again empty.
  std::string finish();
  // Drops what was fed and starts again empty.
  void restart();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  explicit Sha256(std::unique_ptr<EVP_MD_CTX, Free> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// SHA-256 of a file's bytes, read to its end through one 64 KiB buffer. The error is the system's text.
Result<FileDigest> sha256_file(const std::filesystem::path& path);
// The same for a file the caller has opened (and closes): read from its current offset to its end.
Result<FileDigest> sha256_fd(int fd);

}  // namespace nuvelo
