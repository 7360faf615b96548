#include "watcher/folder_watcher.h"

#include <dirent.h>
#include <sys/stat.h>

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

}  // namespace

void scan_folder(const std::string& folder, const Sender<std::string>& upload_queue, int depth) {
  if (depth > kMaxScanDepth) return;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = join_path(folder, name);
    // The entry type from the listing saves a metadata query; links and unknown types are resolved.
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      scan_folder(path, upload_queue, depth + 1);
    } else if (is_supported_document(path)) {
      upload_queue.send(std::move(path));
    }
  }
  ::closedir(dir);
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
