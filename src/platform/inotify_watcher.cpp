// The file-system watcher on Linux: inotify, one watch per folder, walked recursively by us (inotify itself is
// not recursive). Needs nothing of the desktop stack.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "platform/fs_watcher.h"

namespace nuvelo {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_within(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder.back() == '/';
}

// Failures that mean the system is out of watches or memory: the folder cannot be watched whole.
bool is_resource_error(int err) { return err == ENOSPC || err == ENOMEM; }

class InotifyWatcher final : public FsWatcher {
 public:
  InotifyWatcher(int fd, int wake_fd, FsWatchSink sink) : fd_(fd), wake_fd_(wake_fd), sink_(std::move(sink)) {
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyWatcher() override {
    const uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(fd_);
    ::close(wake_fd_);
  }

  Status watch(const std::string& folder) override {
    // A NUL byte would cut the text short and name another folder to the system.
    if (folder.find('\0') != std::string::npos) return fail("the folder's path holds a NUL byte");
    std::lock_guard lock(mutex_);
    std::vector<int> added;
    // The chosen folder itself may be a symbolic link: the user picked it, so it is followed.
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOENT) return fail(missing_path_error(folder));
      return fail(system_error_text(err));
    }
    if (remember(wd, folder)) added.push_back(wd);
    if (auto walked = walk(folder, false, &added); !walked) {
      for (int w : added) {
        ::inotify_rm_watch(fd_, w);
        paths_.erase(w);
      }
      return walked;
    }
    roots_.push_back(folder);
    return {};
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
  // vanish meanwhile, are skipped. Running out of watches or memory is an error: without `report` (a folder
  // being added) it ends the walk at once; with it (a folder that appeared) the walk goes on, so the files
  // already there are still reported, and the first such error is answered at the end.
  Status walk(const std::string& top, bool report, std::vector<int>* added) {
    Status result;
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = join(dir, name);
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
            if (!report) {
              ::closedir(d);
              return fail(system_error_text(err));
            }
            if (result) result = fail(system_error_text(err));
          } else {
            continue;
          }
        } else if (remember(wd, child) && added) {
          added->push_back(wd);
        }
        pending.push_back(std::move(child));
      }
      ::closedir(d);
    }
    return result;
  }

  // Removes the watches of `folder` and everything below it: it moved away, and its events would carry stale paths.
  void forget_tree(const std::string& folder) {
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (is_within(it->second, folder)) {
        ::inotify_rm_watch(fd_, it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Watches `folder` (again) and everything below it, reporting every file found. When watches run out, the
  // files are still reported and the error goes to the sink.
  void rewatch(const std::string& folder, bool follow) {
    std::string error;
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask | (follow ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
      const int err = errno;
      if (!is_resource_error(err)) return;  // gone again, no longer a folder, or not ours to read
      error = system_error_text(err);
    } else {
      remember(wd, folder);
    }
    if (auto walked = walk(folder, true, nullptr); !walked && error.empty()) error = walked.error();
    if (!error.empty()) sink_.error("watch " + folder + ": " + error);
  }

  // Events were dropped by the kernel: walk every watched folder again so no document is lost.
  void rescan_all() {
    const auto roots = roots_;
    for (const auto& root : roots) rewatch(root, true);
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      rescan_all();
      return;
    }
    const auto it = paths_.find(ev.wd);
    if (it == paths_.end()) return;  // a watch we have already dropped
    const std::string dir = it->second;

    if (ev.mask & IN_IGNORED) {
      // The watch is gone without our asking: the folder was deleted, or its file system unmounted. When the
      // folder is still there, its watch was lost: watch it again and report what it holds.
      paths_.erase(it);
      struct stat st {};
      const bool root = std::find(roots_.begin(), roots_.end(), dir) != roots_.end();
      if ((root ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) == 0 && S_ISDIR(st.st_mode))
        rewatch(dir, root);
      return;
    }
    if (ev.mask & IN_MOVE_SELF) {
      forget_tree(dir);
      return;
    }
    if (ev.len == 0 || ev.name[0] == '\0') return;  // other events on the folder itself
    std::string path = join(dir, ev.name);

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

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        sink_.error("poll: " + system_error_text(errno));
        return;
      }
      if (fds[1].revents) return;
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
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> make_fs_watcher(FsWatchSink sink) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    ::close(fd);
    return fail(system_error_text(err));
  }
  return std::make_unique<InotifyWatcher>(fd, wake_fd, std::move(sink));
}

}  // namespace nuvelo
