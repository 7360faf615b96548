#pragma once
// Real minisign key pairs and signatures for tests, made by the `minisign` command in a temporary folder.
#include <filesystem>
#include <string>
#include <string_view>

namespace nuvelo::testing {

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class MinisignKeys {
 public:
  MinisignKeys();  // a fresh key pair without a password

  // The base64 of the whole public-key file: the form the build configuration holds.
  std::string public_key_base64() const;
  // The key line of the public-key file ("RW...").
  std::string public_key_line() const;
  // The .minisig text for `bytes`: prehashed by default, the legacy form when `legacy`. An empty trusted comment
  // leaves minisign's own.
  std::string sign(std::string_view bytes, bool legacy = false, const std::string& trusted_comment = {}) const;

 private:
  TempDir dir_;
};

// Standard base64 with padding, as minisign writes it, and back (throws on bad input).
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace nuvelo::testing
