#pragma once
// Holds file-system events back until they have settled, and hands them over in batches on a thread of its
// own.
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/fs_watcher.h"

namespace nuvelo {

// One hand-over: the settled events, or the errors the watcher reported. Never both at once.
struct DebouncedErrors {
  std::vector<std::string> errors;
};
using DebouncedBatch = std::variant<std::vector<FsEvent>, DebouncedErrors>;
using DebounceHandler = std::function<void(DebouncedBatch)>;

struct DebounceSettings {
  Duration timeout = std::chrono::seconds(2);                // an event is handed over once it is this old
  Duration check_interval = std::chrono::milliseconds(500);  // how often pending events are looked at
};

// Events of one path are merged while they wait, and the path is handed over once its oldest waiting event is
// `timeout` old, even when newer ones keep coming: a file that never holds still still reaches the handler,
// about once per `timeout`, and whoever takes it waits for it to settle. A create followed by changes stays a
// create; any other sequence takes the kind of its last event. Batches keep the order of the last events.
// With nothing pending the thread sleeps until an event arrives.
class Debouncer {
 public:
  Debouncer(const Clock& clock, DebounceSettings settings, DebounceHandler handler);
  // Stops the watcher first (so no event arrives any more), then the hand-over thread; pending events are
  // dropped.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Takes an event or an error; any thread.
  void add(FsEvent event);
  void add_error(std::string error);

  // The watcher whose events this debouncer receives (see new_debouncer).
  void attach(std::unique_ptr<FsWatcher> watcher) { watcher_ = std::move(watcher); }
  // Watches a folder recursively through the attached watcher (see FsWatcher::watch).
  WatchStatus watch(const std::string& folder);
  // Watches a folder that is not there yet as soon as it appears (see FsWatcher::watch_when_present).
  void watch_when_present(const std::string& folder);
  // A folder that could not be listed whole: looked at again until it can be (see FsWatcher::look_again).
  void look_again(const std::string& folder, WatchError why);
  size_t watch_count() const { return watcher_ ? watcher_->watch_count() : 0; }

 private:
  struct Pending {
    FsEvent event;
    Instant first;   // the oldest event merged in: when it is `timeout` old, the path is handed over
    uint64_t order;  // when its newest event came, among all events: the batch's order
  };
  void run(std::stop_token stop);

  const Clock& clock_;
  DebounceSettings settings_;
  DebounceHandler handler_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::list<Pending> pending_;  // ordered by `first`
  std::unordered_map<std::string, std::list<Pending>::iterator> by_key_;
  std::vector<std::string> errors_;
  uint64_t added_ = 0;  // events taken so far
  std::unique_ptr<FsWatcher> watcher_;
  std::jthread thread_;  // last: started when everything above exists
};

// A debouncer fed by the platform's file-system watcher, on the same clock; the watcher's error text when
// none can be made. `coverage` hears, without delay, when a folder is no longer watched whole, and when it is
// again (see FsWatchSink::coverage).
Result<std::unique_ptr<Debouncer>> new_debouncer(
    const Clock& clock, DebounceSettings settings, DebounceHandler handler,
    std::function<void(const std::string& folder, const WatchError* problem)> coverage = {});

}  // namespace nuvelo
