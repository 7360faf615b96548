#pragma once
// The watched folders as a stream of document paths on the upload queue.
#include <stop_token>
#include <string>
#include <variant>

#include "base/channel.h"
#include "platform/app.h"
#include "watcher/debouncer.h"

namespace nuvelo {

inline constexpr int kMaxScanDepth = 5;

// Sends every document under `folder` down to depth 5 (the folder itself is depth 0), in the order the system
// lists the entries. Folders and entries that cannot be read are skipped; symbolic links to folders are entered.
void scan_folder(const std::string& folder, const Sender<std::string>& upload_queue, int depth);

// The debouncer's handler: sends each path of each create, modify or unspecified event that is a document.
// Batches of errors are dropped.
void on_debounced_events(const DebouncedBatch& batch, const Sender<std::string>& upload_queue);

// Where a cycle settled.
enum class WatchState { Idle, Watching, Failed };

// One cycle: reads the settings and the key; with folders and a key, watches them, scans them and logs
// `watcher_started`, or logs `watcher_error` and keeps nothing watched. `debouncer` holds what is watched.
WatchState run_watch_cycle(App& app, const Sender<std::string>& upload_queue, std::unique_ptr<Debouncer>& debouncer);

// The long-lived watcher task: one cycle now and one more for every message on `restart`; ends when `restart`
// closes or `stop` is requested.
void run_folder_watcher(App& app, Sender<std::string> upload_queue, Receiver<std::monostate> restart,
                        std::stop_token stop = {});

}  // namespace nuvelo
