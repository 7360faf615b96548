/*
 * Adapts the uploader's context-based entry points to an App. Each call builds an UploaderContext
 * that sends notifications through the App and updates the tray status. The upload counters and
 * the follow-up scheduler are kept as App state, so every caller on one App shares the same
 * instances. Function-local mutexes make each look-up-or-create step atomic, so two threads cannot
 * register two instances.
 */
#include "uploader_app.h"

#include <mutex>

#include "runtime/tray_status.h"
#include "runtime/upload_counters.h"

namespace nuvelo {
namespace {

Spawner spawner(App& app) {
  return [&app](std::function<void(std::stop_token)> task) { app.spawn(std::move(task)); };
}

}  // namespace

std::shared_ptr<FollowUpScheduler> document_follow_ups(App& app) {
  // The static mutex covers the check and the manage call together. A scheduler that reports ended
  // is replaced by a fresh one registered in its place, so a caller never gets a stopped
  // scheduler.
  static std::mutex making;
  std::lock_guard lock(making);
  auto scheduler = app.state<FollowUpScheduler>();
  if (!scheduler || scheduler->ended()) {
    scheduler = std::make_shared<FollowUpScheduler>(
        app, [&app](std::string title, std::string body) { app.notify(std::move(title), std::move(body)); },
        spawner(app));
    app.manage(scheduler);
  }
  return scheduler;
}

void announce_document_details(App& app, std::string document_name, std::string document_id) {
  document_follow_ups(app)->add(std::move(document_name), std::move(document_id));
}

std::shared_ptr<const UploaderContext> uploader_context(App& app) {
  static std::mutex making;
  std::shared_ptr<UploadCounters> counters;
  {
    // The lock is released before document_follow_ups is called, and that function takes its own
    // separate mutex.
    std::lock_guard lock(making);
    counters = app.state<UploadCounters>();
    if (!counters) {
      counters = std::make_shared<UploadCounters>();
      app.manage(counters);
    }
  }
  return std::make_shared<const UploaderContext>(UploaderContext{
      .files = app,
      .notify = [&app](std::string title,
                       std::string body) { app.notify(std::move(title), std::move(body)); },
      .follow_ups = document_follow_ups(app),
      .counters = counters,
      .counters_changed = [&app, counters] { update_tray_status(app, *counters); },
  });
}

UploadOutcome upload_document(App& app, HttpClient& client, const fs::path& path, std::stop_token stop) {
  UploadRecord record(app);
  const UploadOutcome outcome = upload_document(app, client, record, path, std::move(stop));
  // The record is flushed whatever the outcome, including failed or stopped uploads.
  record.flush();
  return outcome;
}

UploadOutcome upload_document(App& app, HttpClient& client, UploadRecord& record, const fs::path& path,
                              std::stop_token stop) {
  return upload_document(*uploader_context(app), client, record, path, std::move(stop));
}

Status run_uploader(App& app, Receiver<std::string> queue, Sender<std::string> sender, std::stop_token stop,
                    UploaderOptions options) {
  return run_uploader(*uploader_context(app), std::move(queue), std::move(sender), std::move(stop),
                      std::move(options));
}

void start_uploader(App& app, Receiver<std::string> queue, Sender<std::string> sender,
                    UploaderOptions options) {
  start_uploader(spawner(app), uploader_context(app), std::move(queue), std::move(sender),
                 std::move(options));
}

}  // namespace nuvelo
