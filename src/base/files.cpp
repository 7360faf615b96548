/*
 * Finds the home folder, joins path text, formats system errors, and reads and writes whole files
 * through raw descriptors. write_file_atomic creates a sibling file with a random name, writes it,
 * syncs it and renames it over the target. It can also report the stat version of the renamed
 * file, so that a caller can later tell its own write from another program's.
 */
#include "base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace nuvelo {

std::optional<fs::path> home_from_env() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  return std::nullopt;
}

std::optional<fs::path> home_dir() {
  if (auto home = home_from_env()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // The size hint is -1 when the system sets no limit; a 16 KiB buffer is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string system_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Status create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(system_error_text(ec.value()));
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(system_error_text(errno));
  return read_to_end(fd.get());
}

Result<std::string> read_to_end(int fd, std::uint64_t most) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text(errno));
    if (n == 0) return out;
    // The check compares the read against the room left rather than adding it to the size held, so
    // a `most` of UINT64_MAX cannot overflow. With most 100 and 90 bytes already held, a 20-byte
    // read fails.
    if (static_cast<std::uint64_t>(n) > most - out.size()) {
      return fail("more than " + std::to_string(most) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode, bool exact_mode,
                         std::optional<FileVersion>* written) {
  // One generator per thread, seeded once, so concurrent writers need no lock to draw a suffix.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  if (written) written->reset();
  fs::path tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 16; ++tries) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
    tmp = path;
    tmp += suffix;
    // O_EXCL makes an existing temporary name fail with EEXIST. That name is then retried with a
    // new suffix, up to 16 tries in all; any other error ends the call at once.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return fail(system_error_text(errno));
  }
  if (fd < 0) return fail(system_error_text(EEXIST));
  // Closes and removes the temporary file, so a failure after it was created leaves only the old
  // target.
  const auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(system_error_text(err));
  };
  if (exact_mode && ::fchmod(fd, mode) != 0) return abandon(errno);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  // The version is taken from the descriptor before the rename, to be compared with the file as it
  // stands after the rename.
  const std::optional<FileVersion> before = written ? file_version(fd) : std::nullopt;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
  if (written && before) {
    // Taken after the rename, which sets the change time. Another program may have written into the file
    // between the rename and this look: then its size or modification time is no longer what was written, and
    // the caller is told nothing rather than taking that program's file for its own.
    if (const auto after = file_version(fd); after && *after == *before) *written = after;
  }
  // The bytes are on disk already (fsync): a close that reports an error has nothing left to lose.
  ::close(fd);
  return {};
}

}  // namespace nuvelo
