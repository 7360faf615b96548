/*
 * Wraps an OpenSSL EVP digest context set to SHA-256. sha256_fd streams a descriptor through it in
 * 64 KiB reads until end of file, counting the bytes it feeds. It then finishes the digest and
 * returns it as hex text.
 */
#include "base/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace nuvelo {

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Result<Sha256> Sha256::create() {
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  // A null context and a failed initialisation both end here, so every Sha256 that create()
  // returns holds an initialised context.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("SHA-256 is not available");
  }
  return Sha256(std::move(ctx));
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

std::string Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &md_len);
  // Initialising again after the final step lets the same object hash a new stream without another
  // create().
  restart();
  return hex_text(std::string_view(reinterpret_cast<const char*>(md), md_len));
}

void Sha256::restart() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

Result<FileDigest> sha256_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(system_error_text(errno));
  return sha256_fd(fd.get());
}

Result<FileDigest> sha256_fd(int fd) {
  auto hasher = Sha256::create();
  if (!hasher) return fail(hasher.error());

  FileDigest out;
  std::vector<char> buffer(65536);
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A read interrupted by a signal is retried rather than reported as an error.
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (got == 0) break;
    hasher->update(std::string_view(buffer.data(), static_cast<size_t>(got)));
    out.byte_count += static_cast<std::uint64_t>(got);
  }
  out.sha256 = hasher->finish();
  return out;
}

}  // namespace nuvelo
