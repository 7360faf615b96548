#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>

namespace nuvelo {

namespace fs = std::filesystem;

// Which file a path or descriptor names and the state it is in, told without reading it: a file replaced by a
// rename has another inode, one written in place another size or time stamps (short of a rewrite to the same
// size within one tick of the file system's clock, or one whose times were set back).
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  timespec modified{};
  timespec changed{};  // the inode's change time: moves on every write and every metadata change

  // Same file and same content as far as the metadata tells (device, inode, size, modification time).
  bool operator==(const FileVersion& other) const;
  // The same, and the change time too: nothing at all was done to the file in between.
  bool same_everything(const FileVersion& other) const;
};

FileVersion file_version(const struct stat& st);
// None when the descriptor or path cannot be examined; `path` is followed through symbolic links.
std::optional<FileVersion> file_version(int fd);
std::optional<FileVersion> file_version(const fs::path& path);

// Whether the file was modified (or, with `count_inode_changes`, its inode changed) less than `window` ago by the
// system's wall clock, the clock that stamps files, never the app's own.
bool changed_within(const FileVersion& version, std::chrono::nanoseconds window, bool count_inode_changes = false);

}  // namespace nuvelo
