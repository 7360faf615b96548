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
  const LinkOut& link_out;                // told of each link that leads out of the bounds
  std::map<FileKey, int> listed;          // folder -> the depth it was listed at
  std::set<FileKey> sent;
  std::vector<std::pair<std::string, WatchError>> unlisted;  // folders not listed for lack of resources
  bool closed = false;                                       // nobody takes paths any more: the scan ends
};

// A folder that could not be opened: when the system was out of descriptors or memory, it is one to look at
// again, since the scan did not see what it holds.
void not_opened(Scan& scan, const std::string& folder, int err) {
  if (err == EMFILE || err == ENFILE || err == ENOMEM)
    scan.unlisted.emplace_back(folder, WatchError{WatchErrorKind::Resources, system_error_text(err)});
}

// Whether `real` (a link's destination) lies inside the bounds; tells the scan's listener when it does not.
bool inside_bounds(const Scan& scan, const std::string& link, const std::optional<std::string>& real) {
  if (!real) return false;
  if (lies_within(*real, scan.real_folders)) return true;
  if (scan.link_out) scan.link_out(link, *real);
  return false;
}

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
    not_opened(scan, folder, errno);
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
      if (child < 0) {
        not_opened(scan, join_path(folder, name), errno);
        continue;
      }
      // Checked on the open folder, so a link swapped meanwhile cannot lead the scan out.
      if (is_link && !inside_bounds(scan, join_path(folder, name), real_path_of(child))) {
        ::close(child);
        continue;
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
    if (is_link && !inside_bounds(scan, path, real_path(path))) continue;
    scan.sent.insert(file);
    if (!scan.upload_queue.send(std::move(path))) scan.closed = true;
  }
  ::closedir(dir);
}

void scan_from(const std::string& folder, Scan& scan, int depth) {
  if (depth > kMaxScanDepth || scan.closed) return;
  if (folder.find('\0') != std::string::npos) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    not_opened(scan, folder, errno);
    return;
  }
  scan_open_folder(fd, folder, scan, depth);
}

// The scan of a cycle: one for all the folders, so a file reached from two of them is sent once too. Answers
// the folders that could not be listed for lack of resources.
std::vector<std::pair<std::string, WatchError>> scan_all(const std::vector<std::string>& folders,
                                                         const Sender<std::string>& upload_queue,
                                                         const LinkOut& link_out) {
  Scan scan{upload_queue, real_paths(folders), link_out};
  for (const auto& folder : folders) scan_from(folder, scan, 0);
  return std::move(scan.unlisted);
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

void scan_folder(const std::string& folder, const Sender<std::string>& upload_queue, int depth,
                 const std::vector<std::string>& watch_folders) {
  const LinkOut none;
  Scan scan{upload_queue,
            real_paths(watch_folders.empty() ? std::vector<std::string>{folder} : watch_folders), none};
  scan_from(folder, scan, depth);
}

void on_debounced_events(const DebouncedBatch& batch, const Sender<std::string>& upload_queue,
                         const std::vector<std::string>& watch_folders, const LinkOut& link_out) {
  const auto* events = std::get_if<std::vector<FsEvent>>(&batch);
  if (!events) return;  // errors: the watch cycle logs them; nothing to send
  const auto real_folders = real_paths(watch_folders);
  for (const auto& event : *events) {
    if (event.kind != FsEventKind::Any && event.kind != FsEventKind::Create &&
        event.kind != FsEventKind::Modify)
      continue;
    for (const auto& path : event.paths) {
      if (!is_supported_document(path)) {
        // A link to a folder made in a watched folder (a disk linked in, say): never followed, but said.
        struct stat st {};
        if (!link_out || event.kind != FsEventKind::Create || ::lstat(path.c_str(), &st) != 0 ||
            !S_ISLNK(st.st_mode))
          continue;
        if (const auto real = real_path(path); real && !lies_within(*real, real_folders))
          link_out(path, *real);
        continue;
      }
      const auto real = real_path(path);
      if (!real) continue;
      if (lies_within(*real, real_folders)) {
        upload_queue.send(path);
      } else if (link_out) {
        link_out(path, *real);
      }
    }
  }
}

namespace {

// What the watcher tells goes to the activity log. Watching is whole while no folder is left out (missing,
// out of watches, not listed); the log says once when it stops being whole, naming the first folder left out,
// and once when it is whole again. Errors of waiting for events, and links that lead out, are said as they
// come.
struct WatchLog {
  App& app;
  std::string joined;
  std::mutex mutex;
  std::map<std::string, std::string> gaps;  // folder left out -> the error that says why
  bool started = false;                     // the start has been told: changes are told from then on
  std::set<std::string> links_told;

  static std::string describe(const std::string& folder, const WatchError& problem) {
    return "watch " + folder + ": " + problem.text;
  }

  // From the debouncer's thread: the watcher could not wait for events.
  void errors(const std::vector<std::string>& errors) {
    std::lock_guard lock(mutex);
    for (const auto& error : errors) append_activity(app, "watcher_error", joined, {{"error", error}});
  }

  // From the watcher (or the start): a folder is left out, or watched whole again.
  void coverage(const std::string& folder, const WatchError* problem) {
    std::lock_guard lock(mutex);
    if (problem) {
      const bool was_whole = gaps.empty();
      const auto [it, added] = gaps.try_emplace(folder, describe(folder, *problem));
      if (added && was_whole && started)
        append_activity(app, "watcher_error", joined, {{"error", it->second}});
    } else if (gaps.erase(folder) && gaps.empty() && started) {
      append_activity(app, "watcher_started", joined, nlohmann::json::object());
    }
  }

  // The end of the start: whole, or the first folder left out. Each start tells it once.
  WatchState settle(const std::string& first_error) {
    std::lock_guard lock(mutex);
    started = true;
    if (gaps.empty()) {
      append_activity(app, "watcher_started", joined, nlohmann::json::object());
      return WatchState::Watching;
    }
    append_activity(app, "watcher_error", joined,
                    {{"error", first_error.empty() ? gaps.begin()->second : first_error}});
    return WatchState::Waiting;
  }

  // A link in a watched folder that leads out of them: not followed, and said once.
  void link_out(const std::string& link, const std::string& target) {
    std::lock_guard lock(mutex);
    if (links_told.insert(link).second) append_activity(app, "link_not_followed", link, {{"target", target}});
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
  const LinkOut link_out = [log](const std::string& link, const std::string& target) {
    log->link_out(link, target);
  };
  auto made = new_debouncer(
      app.clock(), DebounceSettings{},
      [queue = upload_queue, folders, log, link_out](DebouncedBatch batch) {
        if (const auto* errors = std::get_if<DebouncedErrors>(&batch)) {
          log->errors(errors->errors);
        } else {
          on_debounced_events(batch, queue, folders, link_out);
        }
      },
      [log](const std::string& folder, const WatchError* problem) { log->coverage(folder, problem); });
  if (!made) {
    scan_all(folders, upload_queue, link_out);
    append_activity(app, "watcher_error", joined, {{"error", made.error()}});
    return WatchState::Failed;
  }
  // A folder that cannot be watched leaves the others watched. One that is not there (yet) is watched for: a
  // sync client may make it later, or the user's disk is not mounted yet. Any other is tried again from time
  // to time, and looked at meanwhile, so nothing waits for a restart.
  std::vector<std::string> missing;
  std::string first_error;
  for (const auto& folder : folders) {
    auto watched = (*made)->watch(folder);
    if (watched) continue;
    if (first_error.empty()) first_error = WatchLog::describe(folder, watched.error());
    log->coverage(folder, &watched.error());
    if (watched.error().kind == WatchErrorKind::Missing) missing.push_back(folder);
  }
  for (auto& [folder, why] : scan_all(folders, upload_queue, link_out))
    (*made)->look_again(folder, std::move(why));
  debouncer = std::move(*made);
  const WatchState state = log->settle(first_error);
  for (const auto& folder : missing) debouncer->watch_when_present(folder);
  return state;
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
