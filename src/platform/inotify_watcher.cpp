// The file-system watcher on Linux: inotify, one watch per folder, walked recursively by us (inotify itself
// is not recursive). Needs nothing of the desktop stack.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file_version.h"
#include "base/files.h"
#include "platform/fs_watcher.h"

namespace nuvelo {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK |
                                IN_ONLYDIR;

bool is_within(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder.back() == '/';
}

// How long (on the clock) the watcher's thread waits before it tries again to wait for events, after that
// failed.
constexpr std::chrono::milliseconds kRetryWait{1000};

// Failures that mean the system is out of watches, memory or descriptors: the folder may be watched later.
bool is_resource_error(int err) { return err == ENOSPC || err == ENOMEM || err == EMFILE || err == ENFILE; }

WatchError watch_error(int err) {
  return WatchError{is_resource_error(err) ? WatchErrorKind::Resources : WatchErrorKind::Other,
                    system_error_text(err)};
}

// Files seen below a folder that is not watched, by path: a new look reports what is new or changed.
using Seen = std::map<std::string, FileVersion>;

class InotifyWatcher final : public FsWatcher {
 public:
  InotifyWatcher(int fd, int wake_fd, FsWatchSink sink, const Clock& clock)
      : fd_(fd), wake_fd_(wake_fd), sink_(std::move(sink)), clock_(clock) {
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyWatcher() override {
    {
      std::lock_guard lock(stop_mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    wake();
    thread_.join();
    ::close(fd_);
    ::close(wake_fd_);
  }

  WatchStatus watch(const std::string& folder) override {
    // A NUL byte would cut the text short and name another folder to the system.
    if (folder.find('\0') != std::string::npos)
      return std::unexpected(WatchError{WatchErrorKind::Other, "the folder's path holds a NUL byte"});
    std::lock_guard lock(mutex_);
    if (!is_root(folder)) roots_.push_back(folder);
    // The chosen folder itself may be a symbolic link: the user picked it, so it is followed.
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOENT) {
        roots_.erase(std::find(roots_.begin(), roots_.end(), folder));
        return std::unexpected(WatchError{WatchErrorKind::Missing, missing_path_error(folder)});
      }
      // Tried again later; the caller tells the sink's side itself.
      WatchError error = watch_error(err);
      gaps_[folder] = Gap{error, look(folder, nullptr)};
      schedule_retry();
      return std::unexpected(std::move(error));
    }
    remember(wd, folder);
    walk(folder, false);
    return {};
  }

  void watch_when_present(const std::string& folder) override {
    if (folder.empty() || folder.find('\0') != std::string::npos) return;
    std::lock_guard lock(mutex_);
    if (!is_root(folder)) roots_.push_back(folder);
    // The caller knows it is missing: a gap untold, whose end is told.
    gaps_.try_emplace(folder, Gap{WatchError{WatchErrorKind::Missing, missing_path_error(folder)}, Seen{}});
    await_root(folder);
  }

  void look_again(const std::string& folder, WatchError why) override {
    if (folder.find('\0') != std::string::npos) return;
    std::lock_guard lock(mutex_);
    add_gap(folder, std::move(why), Seen{});
    gaps_[folder].seen.clear();  // nothing of it was seen: the next look reports everything
  }

  size_t watch_count() const override {
    std::lock_guard lock(mutex_);
    return paths_.size();
  }

 private:
  // Records a watch; false when the descriptor was known already (the same folder reached another way).
  bool remember(int wd, const std::string& path) { return paths_.try_emplace(wd, path).second; }

  // Adds a watch to every folder below `top` (symbolic links are not followed) and, with `report`, reports
  // every other entry as created. Folders that cannot be listed or watched for lack of permission, or that
  // vanish meanwhile, are skipped. One that cannot be watched or listed for lack of resources becomes a gap,
  // tried again later, and the walk goes on with the rest; with `report` its files are still reported. True
  // when `top` itself was listed.
  bool walk(const std::string& top, bool report) {
    bool listed_top = false;
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      DIR* d = ::opendir(dir.c_str());
      if (!d) {
        const int err = errno;
        if (is_resource_error(err)) {
          add_gap(dir, watch_error(err), Seen{});
          gaps_[dir].seen.clear();  // not listed: everything in it is new to the next look
        }
        continue;
      }
      if (dir == top) listed_top = true;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = join_path(dir, name);
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir) {
          if (report) sink_.event(FsEvent{FsEventKind::Create, {std::move(child)}});
          continue;
        }
        // Watch before listing, so that nothing written in between goes unseen.
        const int wd = ::inotify_add_watch(fd_, child.c_str(), kWatchMask | IN_DONT_FOLLOW);
        if (wd < 0) {
          const int err = errno;
          if (is_resource_error(err)) {
            Seen none;
            add_gap(child, watch_error(err), look(child, report ? &none : nullptr));
          }
          continue;
        }
        remember(wd, child);
        pending.push_back(std::move(child));
      }
      ::closedir(d);
    }
    return listed_top;
  }

  // Walks the files below `folder` without watching anything (symbolic links are not followed). With `seen`,
  // reports as created each file that is not in it with the same version; answers what it saw.
  Seen look(const std::string& folder, const Seen* seen) {
    Seen now;
    std::vector<std::string> pending{folder};
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = join_path(dir, name);
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          pending.push_back(std::move(child));
          continue;
        }
        const FileVersion version = file_version(st);
        if (seen) {
          const auto before = seen->find(child);
          if (before == seen->end() || !(before->second == version))
            sink_.event(FsEvent{FsEventKind::Create, {child}});
        }
        now.emplace(std::move(child), version);
      }
      ::closedir(d);
    }
    return now;
  }

  // A folder that is not watched whole: told to the sink the first time, tried again later.
  void add_gap(const std::string& folder, WatchError problem, Seen seen) {
    const auto [it, added] = gaps_.try_emplace(folder, Gap{problem, std::move(seen)});
    if (!added) {
      it->second.problem = std::move(problem);
      return;
    }
    if (sink_.coverage) sink_.coverage(folder, &it->second.problem);
    schedule_retry();
  }

  void close_gap(const std::string& folder) {
    if (gaps_.erase(folder) && sink_.coverage) sink_.coverage(folder, nullptr);
  }

  void schedule_retry() {
    if (next_retry_) return;
    next_retry_ = clock_.now() + kWatchRetryInterval;
    wake();  // the thread may be waiting without a time limit
  }

  // Tries every gap again: watched now, its files are reported once more; still not, the files new or changed
  // since the last look are.
  void retry_gaps() {
    next_retry_.reset();
    std::vector<std::string> folders;
    for (const auto& [folder, gap] : gaps_) folders.push_back(folder);
    for (const auto& folder : folders) {
      const auto it = gaps_.find(folder);
      if (it == gaps_.end()) continue;           // closed by the walk of a folder above it
      if (awaiting_.contains(folder)) continue;  // not there: its parent's events bring it
      const bool root = is_root(folder);
      const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask | (root ? 0 : IN_DONT_FOLLOW));
      if (wd < 0) {
        const int err = errno;
        if (root && err == ENOENT) {
          lost_root(folder);
          continue;
        }
        if (!root && (err == ENOENT || err == ENOTDIR)) {
          close_gap(folder);  // gone: nothing left to watch there
          continue;
        }
        it->second.problem = watch_error(err);
        it->second.seen = look(folder, &it->second.seen);
        continue;
      }
      remember(wd, folder);
      if (walk(folder, true)) close_gap(folder);
    }
    for (const auto& [folder, gap] : gaps_) {
      if (awaiting_.contains(folder)) continue;
      schedule_retry();
      break;
    }
  }

  // Removes the watches of `folder` and everything below it: it moved away, and its events would carry stale
  // paths.
  void forget_tree(const std::string& folder) {
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (is_within(it->second, folder)) {
        ::inotify_rm_watch(fd_, it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<std::string> gone;
    for (const auto& [gap, _] : gaps_)
      if (is_within(gap, folder) && !is_root(gap)) gone.push_back(gap);
    for (const auto& gap : gone) close_gap(gap);
  }

  // Watches `folder` (again) and everything below it, reporting every file found. When watches run out, the
  // files are still reported and the folder becomes a gap, tried again later.
  void rewatch(const std::string& folder, bool follow) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask | (follow ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
      const int err = errno;
      if (!is_resource_error(err)) return;  // gone again, no longer a folder, or not ours to read
      Seen none;
      add_gap(folder, watch_error(err), look(folder, &none));
      return;
    }
    remember(wd, folder);
    if (walk(folder, true)) close_gap(folder);
  }

  // Events were dropped by the kernel: walk every watched folder again so no document is lost, and look again
  // for the folders that are awaited.
  void rescan_all() {
    const auto roots = roots_;
    for (const auto& root : roots) {
      struct stat st {};
      if (awaiting_.contains(root)) {
        await_root(root);
      } else if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        rewatch(root, true);
      } else {
        forget_tree(root);  // its going away may have been among the dropped events
        lost_root(root);
      }
    }
  }

  bool is_root(const std::string& dir) const {
    return std::find(roots_.begin(), roots_.end(), dir) != roots_.end();
  }

  // The folder holding `path`, or empty at the top.
  static std::string parent_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path == "." ? std::string() : ".";
    if (slash == 0) return path == "/" ? std::string() : "/";
    return path.substr(0, slash);
  }

  // The name below `dir` on the way down to `root`.
  static std::string next_name(const std::string& root, const std::string& dir) {
    std::string rest = root;
    while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
    if (dir == ".") {
      // relative root: the first component
    } else {
      if (!rest.starts_with(dir)) return {};
      rest.erase(0, dir.size());
    }
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest.substr(0, rest.find('/'));
  }

  // Gives up the wait for `root`; the parent's watch goes too unless the tree or another wait still uses it.
  void end_wait(const std::string& root) {
    const auto it = awaiting_.find(root);
    if (it == awaiting_.end()) return;
    const int wd = it->second.wd;
    awaiting_.erase(it);
    if (paths_.contains(wd)) return;
    for (const auto& [other, wait] : awaiting_)
      if (wait.wd == wd) return;
    ::inotify_rm_watch(fd_, wd);
  }

  // Watches `root` when it is there (reporting its files and telling the sink), or else its nearest existing
  // parent, whose events bring the next look. A few looks at most: the path may change while we look.
  void await_root(const std::string& root) {
    end_wait(root);
    for (int attempt = 0; attempt < 8; ++attempt) {
      const int wd = ::inotify_add_watch(fd_, root.c_str(), kWatchMask);
      if (wd >= 0) {
        remember(wd, root);
        if (walk(root, true)) close_gap(root);
        return;
      }
      if (const int err = errno; is_resource_error(err)) {
        Seen none;
        add_gap(root, watch_error(err), look(root, &none));
        return;
      }
      std::string dir = root;
      int parent_wd = -1;
      while (parent_wd < 0) {
        dir = parent_of(dir);
        if (dir.empty()) return;  // not even the top can be watched: nothing to wait on
        parent_wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
        if (const int err = errno; parent_wd < 0 && is_resource_error(err)) {
          add_gap(root, watch_error(err), Seen{});  // the next try looks for it again
          return;
        }
      }
      awaiting_[root] = Wait{parent_wd, dir};
      // The next folder on the way may have come between the first look and this watch: look again if so.
      struct stat st {};
      const std::string next = join_path(dir, next_name(root, dir));
      if (::stat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
      end_wait(root);
    }
  }

  // An event on a folder that an awaited root waits on: look again for the roots it may concern.
  void handle_wait(const inotify_event& ev) {
    std::vector<std::string> concerned;
    const bool self = ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF);
    const bool arrived = (ev.mask & (IN_CREATE | IN_MOVED_TO)) && ev.len > 0 && ev.name[0] != '\0';
    if (!self && !arrived) return;
    for (const auto& [root, wait] : awaiting_) {
      if (wait.wd != ev.wd) continue;
      if (self || next_name(root, wait.dir) == ev.name) concerned.push_back(root);
    }
    for (const auto& root : concerned) {
      // A watch that went away by itself must not be given up again: its number may be handed out anew.
      if (ev.mask & IN_IGNORED) awaiting_.erase(root);
      await_root(root);
    }
  }

  bool is_wait(int wd) const {
    for (const auto& [root, wait] : awaiting_)
      if (wait.wd == wd) return true;
    return false;
  }

  // A watched folder itself is gone: tell the sink and wait for it to come back (a gap, but one that is
  // awaited, not retried).
  void lost_root(const std::string& root) {
    add_gap(root, WatchError{WatchErrorKind::Missing, missing_path_error(root)}, Seen{});
    await_root(root);
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      rescan_all();
      return;
    }
    if (is_wait(ev.wd)) handle_wait(ev);
    const auto it = paths_.find(ev.wd);
    if (it == paths_.end()) return;  // a watch we have already dropped
    const std::string dir = it->second;

    if (ev.mask & IN_IGNORED) {
      // The watch is gone without our asking: the folder was deleted, or its file system unmounted. When the
      // folder is still there, its watch was lost: watch it again and report what it holds.
      paths_.erase(it);
      struct stat st {};
      if (!is_root(dir)) {
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) rewatch(dir, false);
        return;
      }
      // A watched folder: watched again when it is still (or already again) there, else waited for.
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        await_root(dir);
      } else {
        lost_root(dir);
      }
      return;
    }
    if (ev.mask & IN_MOVE_SELF) {
      forget_tree(dir);
      if (is_root(dir)) lost_root(dir);  // moved off: whatever comes to its place is watched instead
      return;
    }
    if (ev.len == 0 || ev.name[0] == '\0') return;  // other events on the folder itself
    std::string path = join_path(dir, ev.name);

    if (ev.mask & IN_ISDIR) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        rewatch(path, false);
      } else if (ev.mask & IN_MOVED_FROM) {
        forget_tree(path);
      }
      return;
    }
    FsEventKind kind;
    if (ev.mask & IN_CREATE) {
      kind = FsEventKind::Create;
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) {
      kind = FsEventKind::Modify;  // a rename counts as a change of both names
    } else if (ev.mask & IN_DELETE) {
      kind = FsEventKind::Remove;
    } else {
      return;
    }
    sink_.event(FsEvent{kind, {std::move(path)}});
  }

  // Wakes the watcher's thread: to stop, or to look at its retry time again.
  void wake() {
    const uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  bool stopping() {
    std::lock_guard lock(stop_mutex_);
    return stopping_;
  }

  // Waits `span` of the clock; true when the watcher is being destroyed meanwhile.
  bool stopped_within(Duration span) {
    std::unique_lock lock(stop_mutex_);
    return clock_.wait_until(stopped_, lock, clock_.now() + span, {}, [&] { return stopping_; });
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    bool failing = false;
    // On a manual clock, the alarm of the next retry; kept while that time stands, so the thread counts as
    // waiting on the clock even while it handles events.
    std::optional<Clock::Alarm> alarm;
    std::optional<Instant> alarm_at;
    for (;;) {
      std::optional<Instant> retry;
      {
        std::lock_guard lock(mutex_);
        retry = next_retry_;
      }
      // The next retry bounds the wait: by a time-out on a clock that runs by itself, by an alarm that wakes
      // us on a manual one.
      int timeout = -1;
      if (clock_.manual() && retry != alarm_at) {
        alarm.reset();
        if (retry) alarm.emplace(clock_, *retry, [this] { wake(); });
        alarm_at = retry;
      } else if (retry && !clock_.manual()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(clock_.real(*retry - clock_.now()));
        timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
      }
      if (!retry || clock_.now() < *retry) {
        if (::poll(fds, 2, timeout) < 0) {
          const int err = errno;
          if (err == EINTR) continue;
          // The system cannot wait for us now (out of memory or descriptors): say so once and try again a
          // little later. The events of the meantime stay queued in the kernel; should they overflow, the
          // rescan that an overflow brings finds what was lost.
          if (!failing) sink_.error("poll: " + system_error_text(err));
          failing = true;
          if (stopped_within(kRetryWait)) return;
          continue;
        }
        failing = false;
      }
      if (fds[1].revents) {
        uint64_t count = 0;
        while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        if (stopping()) return;
      }
      {
        std::lock_guard lock(mutex_);
        if (next_retry_ && clock_.now() >= *next_retry_) retry_gaps();
      }
      if (!(fds[0].revents & POLLIN)) continue;
      for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          break;  // EAGAIN: drained
        }
        std::lock_guard lock(mutex_);
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          handle(*ev);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    }
  }

  int fd_;
  int wake_fd_;
  FsWatchSink sink_;
  mutable std::mutex mutex_;
  std::unordered_map<int, std::string> paths_;  // watch descriptor -> folder path
  std::vector<std::string> roots_;
  // Watched folders that are not there, each with the watch on its nearest existing parent.
  struct Wait {
    int wd;
    std::string dir;
  };
  std::map<std::string, Wait> awaiting_;
  // Folders not watched whole, each with why and the files its last look saw; tried again at `next_retry_`.
  struct Gap {
    WatchError problem;
    Seen seen;
  };
  std::map<std::string, Gap> gaps_;
  std::optional<Instant> next_retry_;
  const Clock clock_;  // a copy shares the time of the original
  std::mutex stop_mutex_;
  std::condition_variable_any stopped_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> make_fs_watcher(FsWatchSink sink, const Clock& clock) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    ::close(fd);
    return fail(system_error_text(err));
  }
  return std::make_unique<InotifyWatcher>(fd, wake_fd, std::move(sink), clock);
}

}  // namespace nuvelo
