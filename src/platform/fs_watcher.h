#pragma once
// A recursive file-system watcher: the platform's raw event stream, before any debouncing.
// src/platform/inotify_watcher.cpp holds the implementation.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace nuvelo {

enum class FsEventKind { Any, Access, Create, Modify, Remove, Other };

struct FsEvent {
  FsEventKind kind = FsEventKind::Any;
  std::vector<std::string> paths;  // path texts as the file system spells them (bytes, maybe not UTF-8)
  bool operator==(const FsEvent&) const = default;
};

// Why a folder is not watched. The kind is what callers act on; the text is for the activity log.
enum class WatchErrorKind {
  Missing,    // no folder at that path
  Resources,  // the system is out of watches, memory or descriptors: it may work later
  Other,      // not a folder, not ours to read, a path the system refuses
};

struct WatchError {
  WatchErrorKind kind = WatchErrorKind::Other;
  std::string text;  // a folder that does not exist reads "No path was found. about [\"<folder>\"]"
};

using WatchStatus = std::expected<void, WatchError>;

// How often folders that cannot be watched are tried again, and looked at meanwhile for new or changed files.
inline constexpr std::chrono::seconds kWatchRetryInterval{30};

// Where the watcher delivers: on the watcher's own thread, or on the thread that called `watch`,
// `watch_when_present` or `look_again`, for what they find at once. Never two at a time.
struct FsWatchSink {
  std::function<void(FsEvent)> event;
  // The watcher cannot wait for events now; told once until it can again.
  std::function<void(std::string)> error;
  // A folder, watched or below a watched one, is not watched whole (`problem` says why: it went away, the
  // system is out of watches, it could not be listed), or, after that, is watched whole again (`problem`
  // null). May be empty.
  std::function<void(const std::string& folder, const WatchError* problem)> coverage;
};

// Watches folders and everything below them, one watch per folder. Folders created later are watched as they
// appear, and the files already inside such a folder are reported as created, since they may have been
// written before its watch existed. Symbolic links to folders are not followed below a watched folder. A
// watched folder that goes away is waited for, and watched again (its files reported) once a folder of that
// name is back. A folder that cannot be watched or listed (out of watches, say) leaves the rest watched; it
// is tried again every kWatchRetryInterval of the clock, and until it is watched each try reports the files
// below it that are new or changed since the last look, so nothing waits for a restart. When the platform
// drops events (its queue overflowed), every watched folder is walked again and its files are reported, so
// that nothing is lost silently. When the system cannot wait for events at all, the error is told once and
// the watcher tries again every second until it can; the events of the meantime are kept by the system.
// Destroying the watcher stops all watching and joins its thread; no sink call runs after the destructor
// returns.
class FsWatcher {
 public:
  virtual ~FsWatcher() = default;
  // Starts watching `folder` recursively. A folder that does not exist is refused (kind Missing; see
  // `watch_when_present`). Any other failure of the folder itself is answered and the folder is tried again
  // later; folders below it that cannot be watched are told to the sink's `coverage` and tried again, the
  // rest stays watched.
  virtual WatchStatus watch(const std::string& folder) = 0;
  // For a folder that does not exist (yet): watches its nearest existing parent until the folder appears,
  // then watches it as `watch` does and reports the files already in it. A watched folder that goes away
  // (removed, moved off, replaced) is waited for the same way.
  virtual void watch_when_present(const std::string& folder) = 0;
  // A folder below a watched one that could not be listed whole elsewhere (by a scan out of descriptors): it
  // is looked at with the folders that cannot be watched, and all its files are reported at the first look
  // that succeeds.
  virtual void look_again(const std::string& folder, WatchError why) = 0;
  // How many folders are watched now.
  virtual size_t watch_count() const = 0;
};

// The platform's watcher; an error text when the system refuses one (too many watcher instances, say).
// Retries keep the time of `clock`.
Result<std::unique_ptr<FsWatcher>> make_fs_watcher(FsWatchSink sink, const Clock& clock = system_clock());

// The description of a watch failure for a folder that does not exist.
std::string missing_path_error(const std::string& path);

}  // namespace nuvelo
