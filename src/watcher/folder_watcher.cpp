#include "watcher/folder_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "activity/activity_log.h"
#include "base/file_version.h"
#include "base/files.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "watcher/document_filter.h"

namespace nuvelo {

namespace {

std::string join_folders(const std::vector<std::string>& folders) {
  std::string out;
  for (const auto& f : folders) {
    if (!out.empty()) out += ", ";
    out += f;
  }
  return out;
}

// The path with every link and ".." resolved, or none when it cannot be (it is gone, a loop, not readable).
std::optional<std::string> real_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The real path of the file or folder open as `fd`: what was really opened, whatever a link said a moment
// before.
std::optional<std::string> real_path_of(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> real_paths(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders)
    if (auto real = real_path(f)) out.push_back(std::move(*real));
  return out;
}

// Whether `path` is one of `folders` or lies below one, by the text alone (the callers resolve both first).
bool lies_within(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    if (folder.empty() || !path.starts_with(folder)) continue;
    if (path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/') return true;
  }
  return false;
}

// Which file or folder, whatever path reached it: a version's device and inode, a cheap key.
using FileKey = std::pair<dev_t, ino_t>;
FileKey key_of(const FileVersion& v) { return {v.device, v.inode}; }

// One scan of the watched folders. Links inside the tree (to the folder itself, or back up to it) would lead
// to the same folders again and again, and every file would be sent once per path: each real folder is listed
// at the smallest depth it is reached at (so the depth limit counts the shortest way down), and each file is
// sent once, under the first path that reached it.
struct Scan {
  const Sender<std::string>& upload_queue;
  std::vector<std::string> real_folders;  // the bounds: links are followed only to places inside these
  std::map<FileKey, int> listed;          // folder -> the depth it was listed at
  std::set<FileKey> sent;
  bool closed = false;  // nobody takes paths any more: the scan ends
};

// Whether the folder `key` was listed already at `depth` or nearer the top.
bool listed_already(const Scan& scan, const FileKey& key, int depth) {
  const auto it = scan.listed.find(key);
  return it != scan.listed.end() && it->second <= depth;
}

// Whether the folder open as `fd` is still to be listed at `depth`; records it when so.
bool first_visit(Scan& scan, int fd, int depth) {
  const auto version = file_version(fd);
  if (!version) return false;
  const auto [it, added] = scan.listed.try_emplace(key_of(*version), depth);
  if (added) return true;
  if (it->second <= depth) return false;
  it->second = depth;
  return true;
}

// Lists one folder, already open as `dir_fd` (taken over and closed here). Entries are looked at relative to
// the open folder, which saves the system resolving the whole path again for every file.
void scan_open_folder(int dir_fd, const std::string& folder, Scan& scan, int depth) {
  if (!first_visit(scan, dir_fd, depth)) {
    ::close(dir_fd);
    return;
  }
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (scan.closed) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The listing's entry type saves a metadata query for folders and for files with other names; links and
    // unknown types are resolved (following links, which are taken only when they stay inside the bounds).
    bool is_dir = entry->d_type == DT_DIR;
    bool is_link = entry->d_type == DT_LNK;
    bool looked = false, readable = false;
    struct stat st {};
    if (entry->d_type == DT_UNKNOWN) {
      is_link = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }
    if (is_link || entry->d_type == DT_UNKNOWN) {
      looked = true;
      readable = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0;
      is_dir = readable && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (depth + 1 > kMaxScanDepth) continue;
      // A link back to a folder listed already is not even opened (the check after opening still stands for a
      // link swapped meanwhile).
      if (looked && listed_already(scan, key_of(file_version(st)), depth + 1)) continue;
      const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child < 0) continue;
      // Checked on the open folder, so a link swapped meanwhile cannot lead the scan out.
      if (is_link) {
        const auto real = real_path_of(child);
        if (!real || !lies_within(*real, scan.real_folders)) {
          ::close(child);
          continue;
        }
      }
      scan_open_folder(child, join_path(folder, name), scan, depth + 1);
      continue;
    }
    // The document filter, with its metadata read relative to the open folder.
    if (!has_document_name(name)) continue;
    if (!looked) readable = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0;
    if (!readable || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    const FileKey file = key_of(file_version(st));
    if (scan.sent.contains(file)) continue;
    std::string path = join_path(folder, name);
    if (is_link) {
      const auto real = real_path(path);
      if (!real || !lies_within(*real, scan.real_folders)) continue;
    }
    scan.sent.insert(file);
    if (!scan.upload_queue.send(std::move(path))) scan.closed = true;
  }
  ::closedir(dir);
}

void scan_from(const std::string& folder, Scan& scan, int depth) {
  if (depth > kMaxScanDepth || scan.closed) return;
  if (folder.find('\0') != std::string::npos) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  scan_open_folder(fd, folder, scan, depth);
}

// The scan of a cycle: one for all the folders, so a file reached from two of them is sent once too.
void scan_all(const std::vector<std::string>& folders, const Sender<std::string>& upload_queue) {
  Scan scan{upload_queue, real_paths(folders)};
  for (const auto& folder : folders) scan_from(folder, scan, 0);
}

}  // namespace

bool leaves_watched_folders(const std::string& path, int fd, const std::vector<std::string>& watch_folders) {
  if (!lies_within(path, watch_folders)) return false;
  const auto real = real_path_of(fd);
  return !real || !lies_within(*real, real_paths(watch_folders));
}

bool lies_in_watched_folder(const std::string& path, const std::vector<std::string>& watch_folders) {
  const auto real = real_path(path);
  return real && lies_within(*real, real_paths(watch_folders));
}

void scan_folder(const std::string& folder, const Sender<std::string>& upload_queue, int depth) {
  scan_folder(folder, upload_queue, depth, {folder});
}

void scan_folder(const std::string& folder, const Sender<std::string>& upload_queue, int depth,
                 const std::vector<std::string>& watch_folders) {
  Scan scan{upload_queue, real_paths(watch_folders)};
  scan_from(folder, scan, depth);
}

void on_debounced_events(const DebouncedBatch& batch, const Sender<std::string>& upload_queue,
                         const std::vector<std::string>& watch_folders) {
  const auto* events = std::get_if<std::vector<FsEvent>>(&batch);
  if (!events) return;  // errors: the watch cycle logs them; nothing to send
  const auto real_folders = real_paths(watch_folders);
  for (const auto& event : *events) {
    if (event.kind != FsEventKind::Any && event.kind != FsEventKind::Create &&
        event.kind != FsEventKind::Modify)
      continue;
    for (const auto& path : event.paths) {
      if (!is_supported_document(path)) continue;
      if (const auto real = real_path(path); real && lies_within(*real, real_folders))
        upload_queue.send(path);
    }
  }
}

namespace {

// What the watcher tells after the start goes to the activity log: errors, and which watched folders are
// missing right now, so the log says when watching is whole again.
struct WatchLog {
  App& app;
  std::string joined;
  std::mutex mutex;
  std::set<std::string> absent;

  // From the debouncer's thread: a folder that could not be watched, or the watcher could not wait for
  // events.
  void errors(const std::vector<std::string>& errors) {
    std::lock_guard lock(mutex);
    for (const auto& error : errors) append_activity(app, "watcher_error", joined, {{"error", error}});
  }

  // From the watcher's thread: a watched folder went away, or is watched again.
  void changed(const std::string& folder, bool present) {
    std::lock_guard lock(mutex);
    if (present) {
      if (absent.erase(folder) && absent.empty())
        append_activity(app, "watcher_started", joined, nlohmann::json::object());
    } else if (absent.insert(folder).second) {
      append_activity(app, "watcher_error", joined,
                      {{"error", "watch " + folder + ": " + missing_path_error(folder)}});
    }
  }
};

}  // namespace

WatchState run_watch_cycle(App& app, const Sender<std::string>& upload_queue,
                           std::unique_ptr<Debouncer>& debouncer) {
  debouncer.reset();
  const AppConfig config = load_app_config(app);
  const auto& folders = config.watch_folders;
  if (folders.empty() || !read_api_key(app)) return WatchState::Idle;
  const std::string joined = join_folders(folders);

  // Watching starts before the scan: a document saved while the scan runs is then seen by one or the other,
  // never by neither. Repeats are recognised downstream.
  auto log = std::make_shared<WatchLog>(app, joined);
  auto made = new_debouncer(
      app.clock(), DebounceSettings{},
      [queue = upload_queue, folders, log](DebouncedBatch batch) {
        if (const auto* errors = std::get_if<DebouncedErrors>(&batch)) {
          log->errors(errors->errors);
        } else {
          on_debounced_events(batch, queue, folders);
        }
      },
      [log](const std::string& folder, bool present) { log->changed(folder, present); });
  if (!made) {
    scan_all(folders, upload_queue);
    append_activity(app, "watcher_error", joined, {{"error", made.error()}});
    return WatchState::Failed;
  }
  // A folder that is not there (yet) is watched for: a sync client may make it later, or the user's disk is
  // not mounted yet. Any other failure leaves nothing watched until the next restart.
  std::vector<std::string> missing;
  std::string missing_error;
  for (const auto& folder : folders) {
    auto watched = (*made)->watch(folder);
    if (watched) continue;
    if (watched.error() == missing_path_error(folder)) {
      if (missing.empty()) missing_error = "watch " + folder + ": " + watched.error();
      missing.push_back(folder);
      continue;
    }
    made->reset();  // nothing stays watched, not even the folders before this one
    scan_all(folders, upload_queue);
    append_activity(app, "watcher_error", joined, {{"error", "watch " + folder + ": " + watched.error()}});
    return WatchState::Failed;
  }
  scan_all(folders, upload_queue);
  debouncer = std::move(*made);
  if (missing.empty()) {
    append_activity(app, "watcher_started", joined, nlohmann::json::object());
    return WatchState::Watching;
  }
  {
    std::lock_guard lock(log->mutex);
    log->absent.insert(missing.begin(), missing.end());
    append_activity(app, "watcher_error", joined, {{"error", missing_error}});
  }
  for (const auto& folder : missing) debouncer->watch_when_present(folder);
  return WatchState::Waiting;
}

void run_folder_watcher(App& app, Sender<std::string> upload_queue, Receiver<std::monostate> restart,
                        std::stop_token stop) {
  std::unique_ptr<Debouncer> debouncer;
  for (;;) {
    run_watch_cycle(app, upload_queue, debouncer);
    if (!restart.recv(stop)) break;  // closed, or the program is ending
  }
  debouncer.reset();
}

}  // namespace nuvelo
