#pragma once
// The watched folders as a stream of document paths on the upload queue.
#include <functional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "platform/app.h"
#include "watcher/debouncer.h"

namespace nuvelo {

inline constexpr int kMaxScanDepth = 5;

// Whether `path`, with every symbolic link and ".." resolved, lies inside one of `watch_folders` (each also
// resolved): the same bounds as the scan's and the upload's checks.
bool lies_in_watched_folder(const std::string& path, const std::vector<std::string>& watch_folders);

// For the file `path` open as `fd`: true when the path names a place inside one of `watch_folders` but the
// opened file, with every symbolic link and ".." resolved, really lies outside them all (each also resolved).
// A watched folder is often synced or shared, so someone else may place a link in it, or swap one in after
// the watcher sent the path, that leads to a private file. Paths outside the watched folders were handed over
// by the user and are never refused here.
bool leaves_watched_folders(const std::string& path, int fd, const std::vector<std::string>& watch_folders);

// Told of a symbolic link in a watched folder that leads out of them all (`target`, its real path): such
// links are not followed.
using LinkOut = std::function<void(const std::string& link, const std::string& target)>;

// Sends every document under `folder` down to depth 5 (the folder itself is depth 0), in the order the system
// lists the entries. Folders and entries that cannot be read are skipped. Symbolic links are followed only
// when they lead to a place inside one of `watch_folders` (when none are given, `folder` itself). Each real
// folder is opened and listed once (at the smallest depth a path reaches it) and each file sent once, under
// the first path that reached it. When the queue is closed the scan ends.
void scan_folder(const std::string& folder, const Sender<std::string>& upload_queue, int depth,
                 const std::vector<std::string>& watch_folders = {});

// The debouncer's handler: sends each path of each create, modify or unspecified event that is a document
// lying inside one of `watch_folders`. A document, or a newly made link to a folder, that leads out of them
// is told to `link_out` instead. Batches of errors carry nothing to send (the watch cycle logs them).
void on_debounced_events(const DebouncedBatch& batch, const Sender<std::string>& upload_queue,
                         const std::vector<std::string>& watch_folders, const LinkOut& link_out = {});

// Where a cycle settled. Waiting: what can be watched is; the rest is watched for or tried again.
enum class WatchState { Idle, Watching, Waiting, Failed };

// One cycle: reads the settings and the key; with folders and a key, watches them, scans them and logs
// `watcher_started` when every folder is watched whole. A folder that cannot be watched (missing, out of
// watches, not a folder) does not stop the others: `watcher_error` names it once, it is watched as soon as it
// can be (a missing one when it appears, others tried every kWatchRetryInterval and looked at meanwhile), and
// `watcher_started` is logged again when watching is whole. A folder that goes away later, or one below the
// watched folders that cannot be watched or listed, is told the same way, once per loss of wholeness. Errors
// of waiting for events are `watcher_error` lines too. A link leading out of the watched folders is said once
// per cycle with `link_not_followed` (`file` the link, `target` its real path). Only a debouncer that cannot
// be made leaves nothing watched (Failed) until the next cycle. `debouncer` holds what is watched.
WatchState run_watch_cycle(App& app, const Sender<std::string>& upload_queue,
                           std::unique_ptr<Debouncer>& debouncer);

// The long-lived watcher task: one cycle now and one more for every message on `restart`; ends when `restart`
// closes or `stop` is requested.
void run_folder_watcher(App& app, Sender<std::string> upload_queue, Receiver<std::monostate> restart,
                        std::stop_token stop = {});

}  // namespace nuvelo
