#pragma once
// The uploader's entry points as tests and benchmarks call them: on an App, from which a context is made as
// the setup hook makes the program's (its files and notifications, the tray status), with the counters
// registered on the App (made and registered when none are) and follow-ups kept in the App's registry, one
// set per App.
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "base/channel.h"
#include "base/http.h"
#include "platform/app.h"
#include "state/upload_state.h"
#include "uploader/follow_up.h"
#include "uploader/upload_worker.h"
#include "uploader/uploader_context.h"
#include "uploader/uploader_task.h"

namespace nuvelo {

std::shared_ptr<const UploaderContext> uploader_context(App& app);

// The App's follow-ups: made at the first use, and made again once the App's tasks were stopped.
std::shared_ptr<FollowUpScheduler> document_follow_ups(App& app);
void announce_document_details(App& app, std::string document_name, std::string document_id);

// One document with a record of its own, flushed at the end.
UploadOutcome upload_document(App& app, HttpClient& client, const fs::path& path, std::stop_token stop = {});
UploadOutcome upload_document(App& app, HttpClient& client, UploadRecord& record, const fs::path& path,
                              std::stop_token stop = {});

Status run_uploader(App& app, Receiver<std::string> queue, Sender<std::string> sender, std::stop_token stop,
                    UploaderOptions options = {});
// Spawns the uploader as a task of the App.
void start_uploader(App& app, Receiver<std::string> queue, Sender<std::string> sender,
                    UploaderOptions options = {});

}  // namespace nuvelo
