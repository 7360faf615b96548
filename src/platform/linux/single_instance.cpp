/*
 * Keeps one running instance per user with an exclusive flock on a lock file and a Unix stream
 * socket beside it in a private folder. acquire_single_instance prepares the folder, then either
 * takes the lock, clears any leftover socket and listens, or, when the lock is held, hands its own
 * launch to the holder through hand_over. A launch is framed as a host-order uint32 argument
 * count, then length-prefixed text for the working folder and for each argument. The receiver
 * answers one 'K' byte once the whole launch is read. SingleInstance owns the lock, the listening
 * socket and a wake pipe, which the destructor writes to so the listener thread stops without
 * waiting out its poll.
 */
#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/files.h"

namespace nuvelo {
namespace {

// Caps on what a peer may announce: at most 4096 arguments and 1 MiB per text, so a bad length is
// refused before memory is reserved. The whole read of one launch gets 3 seconds.
constexpr uint32_t kMaxArgs = 4096;
constexpr uint32_t kMaxText = 1 << 20;
constexpr int kIoTimeoutMs = 3000;

// Waits until fd is ready for `events`, within the deadline. False on time-out or error.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // Recomputes the time left on every pass, so an EINTR restarts poll with the remaining budget
  // and not the full one: a deadline 1200 ms away, interrupted after 900 ms, waits at most 300 ms
  // more.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Collects exactly n bytes across partial recv calls, each preceded by a wait against the shared
// deadline; end of stream (0) or any error other than EINTR fails the whole read.
bool read_exact(int fd, void* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    if (!wait_ready(fd, POLLIN, deadline)) return false;
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Sends until all n bytes are out. MSG_NOSIGNAL makes a peer that closed early give an error
// instead of SIGPIPE. Unlike read_exact, it has no deadline of its own.
bool write_exact(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Frames one text as its length in four raw host-order bytes followed by the bytes themselves;
// read_text takes it apart the same way.
void put_text(std::string& out, std::string_view text) {
  const auto len = static_cast<uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&len), sizeof len);
  out.append(text);
}

std::optional<std::string> read_text(int fd, std::chrono::steady_clock::time_point deadline) {
  uint32_t len = 0;
  // The length is checked before the string is allocated, so an announced length over kMaxText
  // fails without reserving anything.
  if (!read_exact(fd, &len, sizeof len, deadline) || len > kMaxText) return std::nullopt;
  std::string text(len, '\0');
  if (!read_exact(fd, text.data(), len, deadline)) return std::nullopt;
  return text;
}

// Reads one hand-over: the argument count, the working folder, then each argument.
std::optional<SecondLaunch> read_launch(int fd) {
  // One deadline covers the entire hand-over, so a sender cannot stretch it by trickling bytes
  // field by field.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  uint32_t count = 0;
  if (!read_exact(fd, &count, sizeof count, deadline) || count > kMaxArgs) return std::nullopt;
  SecondLaunch launch;
  auto cwd = read_text(fd, deadline);
  if (!cwd) return std::nullopt;
  launch.cwd = std::move(*cwd);
  for (uint32_t i = 0; i < count; ++i) {
    auto arg = read_text(fd, deadline);
    if (!arg) return std::nullopt;
    launch.args.push_back(std::move(*arg));
  }
  return launch;
}

sockaddr_un socket_address(const std::filesystem::path& path, bool& fits) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Fits only when the path and its terminating NUL fit in sun_path (108 bytes on Linux).
  // Otherwise the path is left empty, so callers must check fits before using the address.
  fits = path.native().size() < sizeof addr.sun_path;
  if (fits) std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// The folder must be a real folder of ours that nobody else can enter: the socket in it is trusted.
Status prepare_private_folder(const std::filesystem::path& folder) {
  // lstat, not stat, so a symlink in place of the folder is seen as a non-folder and refused. An
  // owned folder with any group or other bits set is narrowed to 0700 rather than refused.
  if (auto made = create_folders(folder); !made) return made;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(system_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return fail("instance folder is not ours: " + folder.string());
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return fail(system_error_text(errno));
  return {};
}

// Builds the whole message once, then retries connect every 50 ms for up to 5 seconds. Once
// connected there is only one attempt: it succeeds only if the full message is written and a 'K'
// arrives within 5 seconds.
Status hand_over(const std::filesystem::path& socket_path, const SecondLaunch& self) {
  bool fits = false;
  const sockaddr_un addr = socket_address(socket_path, fits);
  if (!fits) return fail("instance socket path too long");
  std::string message;
  const auto count = static_cast<uint32_t>(self.args.size());
  message.append(reinterpret_cast<const char*>(&count), sizeof count);
  put_text(message, self.cwd);
  for (const auto& a : self.args) put_text(message, a);

  // The running instance may still be between taking the lock and listening: try for a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string last_error = "no running instance answered";
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(system_error_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      char ack = 0;
      const bool ok = write_exact(fd, message.data(), message.size()) &&
                      read_exact(fd, &ack, 1, std::chrono::steady_clock::now() + std::chrono::seconds(5)) &&
                      ack == 'K';
      ::close(fd);
      if (ok) return {};
      return fail("the running instance did not take the launch");
    }
    // A failed connect (no socket yet, or nobody listening) keeps its errno text, so the final
    // error names the last reason seen.
    last_error = system_error_text(errno);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(last_error);
}

}  // namespace

// Uses XDG_RUNTIME_DIR when it is set and non-empty. Otherwise it uses Library/Application Support
// under the home folder, with /tmp as the base when no home is known.
std::filesystem::path single_instance_folder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
    return std::filesystem::path(run) / "io.nuvelo.desktop";
  const auto home = home_dir();
  return (home ? *home : std::filesystem::path("/tmp")) / "Library" / "Application Support" / "io.nuvelo.desktop";
}

Result<std::unique_ptr<SingleInstance>> acquire_single_instance(const std::filesystem::path& folder,
                                                                const SecondLaunch& self) {
  if (auto ok = prepare_private_folder(folder); !ok) return fail(ok.error());
  const auto lock_path = folder / "instance.lock";
  const auto socket_path = folder / "instance.sock";
  // O_NOFOLLOW refuses a symlinked lock file. The lock file is never removed; only the flock on it
  // decides which process runs.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(system_error_text(errno));
  // With LOCK_NB a held lock fails at once with EWOULDBLOCK, meaning another instance runs; any
  // other error is reported as it is. The lock ends with the process or with the closing of
  // lock_fd, so a crashed instance frees it.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return fail(system_error_text(err));
    if (auto handed = hand_over(socket_path, self); !handed) return fail(handed.error());
    // A null pointer with success tells the caller that the launch was handed over.
    return std::unique_ptr<SingleInstance>{};
  }
  // We hold the lock: any socket left behind is a crashed instance's.
  ::unlink(socket_path.c_str());
  bool fits = false;
  const sockaddr_un addr = socket_address(socket_path, fits);
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Any failure here closes what was opened and releases the lock, so a later launch can try to
  // become the instance. The error text is taken before those closes can change errno.
  if (!fits || listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 16) != 0) {
    const std::string error = fits ? system_error_text(errno) : "instance socket path too long";
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return fail(error);
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, socket_path));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
  // Without a pipe the listener still runs. The destructor then has nothing to write to, and the
  // thread sees the stop only at its next one-second poll time-out.
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) wake_fd_[0] = wake_fd_[1] = -1;
}

// Stops and joins the listener before closing any descriptor it polls. It then removes the socket
// path, so a later launch does not connect to a dead path, and only then drops the lock.
SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    thread_.request_stop();
    if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
    thread_.join();
  }
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  ::close(lock_fd_);
  for (int fd : wake_fd_)
    if (fd >= 0) ::close(fd);
}

void SingleInstance::listen(std::function<void(SecondLaunch)> on_launch) {
  // Serves one connection at a time on its own thread, so a peer that stalls holds up the rest for
  // at most kIoTimeoutMs. on_launch runs on this thread after the reply is sent and the connection
  // is closed, so the second process can end without waiting on it.
  thread_ = std::jthread([this, on_launch = std::move(on_launch)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
      // The one-second time-out and the wake pipe both bring the loop back to the stop check. The
      // wake byte is never read, because the loop ends right after it.
      if (::poll(fds, wake_fd_[0] >= 0 ? 2 : 1, 1000) <= 0) continue;
      if (!(fds[0].revents & POLLIN)) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // SO_PEERCRED gives the uid of the connecting process, so a connection from any other user
      // is closed before anything is read.
      ucred peer{};
      socklen_t len = sizeof peer;
      // Only the same user may hand us files to upload with their key.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
        ::close(fd);
        continue;
      }
      auto launch = read_launch(fd);
      // The 'K' goes out only for a complete launch within the limits. After a failed read the
      // connection closes without a reply, and the sender reports that the instance did not take
      // the launch.
      if (launch) write_exact(fd, "K", 1);
      ::close(fd);
      if (launch) on_launch(std::move(*launch));
    }
  });
}

}  // namespace nuvelo
