/*
 * Builds FileVersion values from stat results, for a descriptor or a path. It compares them field
 * by field; two timespecs are equal only when both their seconds and their nanoseconds match.
 */
#include "base/file_version.h"

namespace nuvelo {
namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::chrono::nanoseconds age(const timespec& now, const timespec& then) {
  // Seconds and nanoseconds are subtracted separately and then added, so a negative nanosecond
  // part borrows correctly. For example, 10.2 s minus 9.9 s gives 1 s minus 700 ms, which is 300
  // ms.
  return std::chrono::seconds(now.tv_sec - then.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - then.tv_nsec);
}

}  // namespace

bool FileVersion::operator==(const FileVersion& o) const {
  return device == o.device && inode == o.inode && size == o.size && same_time(modified, o.modified);
}

bool FileVersion::same_everything(const FileVersion& o) const { return *this == o && same_time(changed, o.changed); }

FileVersion file_version(const struct stat& st) {
  return FileVersion{.device = st.st_dev,
                     .inode = st.st_ino,
                     .size = static_cast<std::uint64_t>(st.st_size),
                     .modified = st.st_mtim,
                     .changed = st.st_ctim};
}

std::optional<FileVersion> file_version(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return file_version(st);
}

std::optional<FileVersion> file_version(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_version(st);
}

bool changed_within(const FileVersion& version, std::chrono::nanoseconds window, bool count_inode_changes) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A time stamp in the future gives a negative age, which is below any positive window and so
  // counts as a recent change.
  return age(now, version.modified) < window || (count_inode_changes && age(now, version.changed) < window);
}

}  // namespace nuvelo
