#include "watcher/folder_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "base/fatal.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "watcher/document_filter.h"

namespace nuvelo {

namespace {

std::string join_path(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string join_folders(const std::vector<std::string>& folders) {
  std::string out;
  for (const auto& f : folders) {
    if (!out.empty()) out += ", ";
    out += f;
  }
  return out;
}

void scan_all(const std::vector<std::string>& folders, const Sender<std::string>& upload_queue) {
  for (const auto& folder : folders) scan_folder(folder, upload_queue, 0);
}

// Lists one folder, already open as `dir_fd` (taken over and closed here). Entries are looked at relative to the
// open folder, which saves the system resolving the whole path again for every file.
void scan_open_folder(int dir_fd, const std::string& folder, const Sender<std::string>& upload_queue, int depth) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The listing's entry type saves a metadata query for folders and for files with other names; links and
    // unknown types are resolved (following links: a link to a folder is entered).
    bool is_dir = entry->d_type == DT_DIR;
    bool looked = false, readable = false;
    struct stat st {};
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      looked = true;
      readable = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0;
      is_dir = readable && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (depth + 1 > kMaxScanDepth) continue;
      const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child >= 0) scan_open_folder(child, join_path(folder, name), upload_queue, depth + 1);
      continue;
    }
    // The document filter, with its metadata read relative to the open folder.
    if (!has_document_name(name)) continue;
    if (!looked) readable = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0;
    if (readable && S_ISREG(st.st_mode) && st.st_size > 0) upload_queue.send(join_path(folder, name));
  }
  ::closedir(dir);
}

}  // namespace

void scan_folder(const std::string& folder, const Sender<std::string>& upload_queue, int depth) {
  if (depth > kMaxScanDepth) return;
  if (folder.find('\0') != std::string::npos) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  scan_open_folder(fd, folder, upload_queue, depth);
}

void on_debounced_events(const DebouncedBatch& batch, const Sender<std::string>& upload_queue) {
  const auto* events = std::get_if<std::vector<FsEvent>>(&batch);
  if (!events) return;  // errors: a folder that went away, a watch that could not be added; nothing to send
  for (const auto& event : *events) {
    if (event.kind != FsEventKind::Any && event.kind != FsEventKind::Create && event.kind != FsEventKind::Modify)
      continue;
    for (const auto& path : event.paths)
      if (is_supported_document(path)) upload_queue.send(path);
  }
}

WatchState run_watch_cycle(App& app, const Sender<std::string>& upload_queue, std::unique_ptr<Debouncer>& debouncer) {
  debouncer.reset();
  const AppConfig config = load_app_config(app);
  const auto& folders = config.watch_folders;
  if (folders.empty() || !read_api_key(app)) return WatchState::Idle;
  const std::string joined = join_folders(folders);

  // Watching starts before the scan: a document saved while the scan runs is then seen by one or the other,
  // never by neither. Repeats are recognised downstream.
  auto made = new_debouncer(app.clock(), DebounceSettings{},
                            [queue = upload_queue](DebouncedBatch batch) { on_debounced_events(batch, queue); });
  if (!made) {
    scan_all(folders, upload_queue);
    append_activity(app, "watcher_error", joined, {{"error", made.error()}});
    return WatchState::Failed;
  }
  for (const auto& folder : folders) {
    if (auto watched = (*made)->watch(folder); !watched) {
      made->reset();  // nothing stays watched, not even the folders before this one
      scan_all(folders, upload_queue);
      append_activity(app, "watcher_error", joined, {{"error", "watch " + folder + ": " + watched.error()}});
      return WatchState::Failed;
    }
  }
  scan_all(folders, upload_queue);
  debouncer = std::move(*made);
  append_activity(app, "watcher_started", joined, nlohmann::json::object());
  return WatchState::Watching;
}

void run_folder_watcher(App& app, Sender<std::string> upload_queue, Receiver<std::monostate> restart,
                        std::stop_token stop) {
  std::unique_ptr<Debouncer> debouncer;
  try {
    for (;;) {
      run_watch_cycle(app, upload_queue, debouncer);
      if (!restart.recv(stop)) break;  // closed, or the program is ending
    }
  } catch (const FatalError&) {
    // No home folder: there are no settings to watch by. The task ends, as every task that meets this does.
  }
  debouncer.reset();
}

}  // namespace nuvelo
