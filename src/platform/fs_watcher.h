#pragma once
// A recursive file-system watcher: the platform's raw event stream, before any debouncing.
// src/platform/inotify_watcher.cpp holds the implementation.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace nuvelo {

enum class FsEventKind { Any, Access, Create, Modify, Remove, Other };

struct FsEvent {
  FsEventKind kind = FsEventKind::Any;
  std::vector<std::string> paths;  // path texts as the file system spells them (bytes, maybe not UTF-8)
  bool operator==(const FsEvent&) const = default;
};

// Where the watcher delivers. Both run on the watcher's own thread.
struct FsWatchSink {
  std::function<void(FsEvent)> event;
  std::function<void(std::string)> error;
};

// Watches folders and everything below them, one watch per folder. Folders created later are watched as they
// appear, and the files already inside such a folder are reported as created, since they may have been written
// before its watch existed. Symbolic links to folders are not followed below a watched folder. When the platform
// drops events (its queue overflowed), every watched folder is walked again and its files are reported, so that
// nothing is lost silently. Destroying the watcher stops all watching and joins its thread; no sink call runs
// after the destructor returns.
class FsWatcher {
 public:
  virtual ~FsWatcher() = default;
  // Starts watching `folder` recursively. On failure nothing of that folder stays watched and the answer is
  // the error's description; a folder that does not exist reads "No path was found. about [\"<folder>\"]".
  virtual Status watch(const std::string& folder) = 0;
  // How many folders are watched now.
  virtual size_t watch_count() const = 0;
};

// The platform's watcher; an error text when the system refuses one (too many watcher instances, say).
Result<std::unique_ptr<FsWatcher>> make_fs_watcher(FsWatchSink sink);

// The description of a watch failure for a folder that does not exist.
std::string missing_path_error(const std::string& path);

}  // namespace nuvelo
