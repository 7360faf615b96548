#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace nuvelo {

struct FileDigest {
  std::string sha256;            // 64 lower-case hex digits
  std::uint64_t byte_count = 0;  // bytes read to compute it
};

// SHA-256 of a file's bytes, read to its end through one 64 KiB buffer. The error is the system's text.
Result<FileDigest> sha256_file(const std::filesystem::path& path);
// The same for a file the caller has opened (and closes): read from its current offset to its end.
Result<FileDigest> sha256_fd(int fd);

}  // namespace nuvelo
