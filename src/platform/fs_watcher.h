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

// Where the watcher delivers: on the watcher's own thread, or, for a folder found at once, on the thread that
// called `watch_when_present`. Never two at a time.
struct FsWatchSink {
  std::function<void(FsEvent)> event;
  std::function<void(std::string)> error;
  // A watched folder itself went away (false) or, after that or after `watch_when_present`, is watched again
  // (true). May be empty.
  std::function<void(const std::string& folder, bool present)> folder;
};

// Watches folders and everything below them, one watch per folder. Folders created later are watched as they
// appear, and the files already inside such a folder are reported as created, since they may have been written
// before its watch existed. Symbolic links to folders are not followed below a watched folder. A watched folder
// that goes away is waited for, and watched again (its files reported) once a folder of that name is back. When
// the platform drops events (its queue overflowed), every watched folder is walked again and its files are
// reported, so that nothing is lost silently. When the system cannot wait for events at all, the error is told
// once and the watcher tries again every second until it can; the events of the meantime are kept by the
// system. Destroying the watcher stops all watching and joins its thread; no sink call runs after the
// destructor returns.
class FsWatcher {
 public:
  virtual ~FsWatcher() = default;
  // Starts watching `folder` recursively. On failure nothing of that folder stays watched and the answer is
  // the error's description; a folder that does not exist reads "No path was found. about [\"<folder>\"]".
  virtual Status watch(const std::string& folder) = 0;
  // For a folder that does not exist (yet): watches its nearest existing parent until the folder appears, then
  // watches it as `watch` does and reports the files already in it. A watched folder that goes away (removed,
  // moved off, replaced) is waited for the same way.
  virtual void watch_when_present(const std::string& folder) = 0;
  // How many folders are watched now.
  virtual size_t watch_count() const = 0;
};

// The platform's watcher; an error text when the system refuses one (too many watcher instances, say).
Result<std::unique_ptr<FsWatcher>> make_fs_watcher(FsWatchSink sink);

// The description of a watch failure for a folder that does not exist.
std::string missing_path_error(const std::string& path);

}  // namespace nuvelo
