#pragma once
// What the uploader's tasks (the uploader task, the upload worker, the follow-ups) use of the program. The
// setup hook makes it once and hands it to them, so none of them looks anything up while it runs.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/user_files.h"
#include "runtime/upload_counters.h"

namespace nuvelo {

class FollowUpScheduler;

// Hands a desktop notification (title, body) to the desktop; returns at once, never fails the caller. Any
// thread.
using Notifier = std::function<void(std::string title, std::string body)>;
// Starts a background task that the program's exit stops (through the token) and joins.
using Spawner = std::function<void(std::function<void(std::stop_token)> task)>;

struct UploaderContext {
  // Settings, key, upload record and activity log, and the clock of every wait.
  const UserFiles& files;
  Notifier notify;
  // Where created documents wait for their reading; none: no follow-up.
  std::shared_ptr<FollowUpScheduler> follow_ups;
  // Written by the uploader task alone.
  std::shared_ptr<UploadCounters> counters;
  // Called after each change of the counters, to show them (the tray).
  std::function<void()> counters_changed;
};

}  // namespace nuvelo
