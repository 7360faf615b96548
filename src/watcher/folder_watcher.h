#pragma once
// The watched folders as a stream of document paths on the upload queue.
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
// opened file, with every symbolic link and ".." resolved, really lies outside them all (each also resolved). A
// watched folder is often synced or shared, so someone else may place a link in it, or swap one in after the
// watcher sent the path, that leads to a private file. Paths outside the watched folders were handed over by
// the user and are never refused here.
bool leaves_watched_folders(const std::string& path, int fd, const std::vector<std::string>& watch_folders);

// Sends every document under `folder` down to depth 5 (the folder itself is depth 0), in the order the system
// lists the entries. Folders and entries that cannot be read are skipped. Symbolic links are followed only when
// they lead to a place inside one of `watch_folders` (by default `folder` itself). Each real folder is listed
// once (at the smallest depth a path reaches it) and each file sent once, under the first path that reached it.
// When the queue is closed the scan ends.
void scan_folder(const std::string& folder, const Sender<std::string>& upload_queue, int depth);
void scan_folder(const std::string& folder, const Sender<std::string>& upload_queue, int depth,
                 const std::vector<std::string>& watch_folders);

// The debouncer's handler: sends each path of each create, modify or unspecified event that is a document lying
// inside one of `watch_folders`. Batches of errors carry nothing to send (the watch cycle logs them).
void on_debounced_events(const DebouncedBatch& batch, const Sender<std::string>& upload_queue,
                         const std::vector<std::string>& watch_folders);

// Where a cycle settled. Waiting: the folders that exist are watched, and the missing ones are watched for.
enum class WatchState { Idle, Watching, Waiting, Failed };

// One cycle: reads the settings and the key; with folders and a key, watches them, scans them and logs
// `watcher_started`, or logs `watcher_error` and keeps nothing watched. A folder that does not exist is logged
// with `watcher_error` but does not stop the others: it is watched as soon as it appears. A watched folder that
// goes away is logged the same way and waited for; `watcher_started` is logged again when every folder is
// watched. Later watch errors (a folder that appears when the system is out of watches, the watcher unable to
// wait for events) are logged as `watcher_error` too; the watcher goes on with what it can watch, and the next
// cycle tries everything again. `debouncer` holds what is watched.
WatchState run_watch_cycle(App& app, const Sender<std::string>& upload_queue, std::unique_ptr<Debouncer>& debouncer);

// The long-lived watcher task: one cycle now and one more for every message on `restart`; ends when `restart`
// closes or `stop` is requested.
void run_folder_watcher(App& app, Sender<std::string> upload_queue, Receiver<std::monostate> restart,
                        std::stop_token stop = {});

}  // namespace nuvelo
