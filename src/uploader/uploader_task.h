#pragma once
// The one long-lived consumer of the upload queue: uploads paths one at a time, keeps the counters and the tray
// current, holds back a path that just failed for a minute, and keeps the paths that found the network down
// until a health check of the service succeeds.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "state/upload_state.h"
#include "uploader/uploader_context.h"

namespace nuvelo {

namespace fs = std::filesystem;

// Asked of an "uploaded" record that its age would remove, with its digest: true keeps it (the document is
// still kept where it was recorded). It may change the record.
using StillKept = std::function<bool(const std::string& digest, FileRecord& record)>;

// Removes records whose `ts` does not parse, "uploaded" ones 90 days old or older (unless `still_kept` says
// otherwise) and others 1 day old or older. Answers how many were removed.
size_t prune_upload_state(UploadState& state, SystemTime now, const StillKept& still_kept = {});

// Equal as paths, component by component: a doubled or trailing separator and "." make no difference.
bool same_path(const fs::path& a, const fs::path& b);

// When the health-check tick after one handled at `now` is due: the next whole minute counted from `start`, so
// ticks missed while an upload ran are not made up.
Instant next_health_tick(Instant start, Instant now);

// Asked when a queued path and a due health check are both ready: true lets the path go first. The task's own is
// a fair coin; a test passes its own choices, so that a run replays the same way.
using QueueFirst = std::function<bool()>;

struct UploaderOptions {
  // The upload client's whole-request time-out (tests shorten it).
  std::chrono::milliseconds upload_timeout = std::chrono::seconds(300);
  // Which goes first when both are ready (empty: a fair coin).
  QueueFirst queue_first;
};

// The task. Ends with an error ("http client: …") only when its client cannot be made; otherwise it runs
// until the queue is closed or `stop` is requested. `sender` is the task's own end of the queue, for deferred
// paths and for the handed documents that an earlier run left deferred (pending.json), which it queues first.
Status run_uploader(const UploaderContext& context, Receiver<std::string> queue, Sender<std::string> sender,
                    std::stop_token stop, UploaderOptions options = {});

// Spawns run_uploader; a client that cannot be made is reported on standard error.
void start_uploader(const Spawner& spawn, std::shared_ptr<const UploaderContext> context,
                    Receiver<std::string> queue, Sender<std::string> sender, UploaderOptions options = {});

}  // namespace nuvelo
