#pragma once
// A temporary HOME for one test: created fresh, set as HOME, removed (and HOME restored) afterwards.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace nuvelo::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path support() const { return path_ / "Library/Application Support/io.nuvelo.desktop"; }
  std::filesystem::path logs() const { return path_ / "Library/Logs/io.nuvelo.desktop"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_;
};

// Limits the size of files this process writes (RLIMIT_FSIZE), so a write fails half-way as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long bytes);
  ~FileSizeLimit();

 private:
  unsigned long old_soft_, old_hard_;
};

// Writes a whole file, creating its folders.
void write_text(const std::filesystem::path& path, std::string_view bytes);
std::string read_text(const std::filesystem::path& path);

}  // namespace nuvelo::testing
