#pragma once
// One document from the queue to the service: wait until it holds still, digest it, skip what is uploaded already,
// post it in up to five attempts, and end in exactly one of its endings (record, log line, notification,
// follow-up).
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http.h"
#include "config/app_config.h"
#include "state/upload_state.h"
#include "uploader/uploader_context.h"

namespace nuvelo {

namespace fs = std::filesystem;

// Done: the service has the file (uploaded now, or held by it already). Skipped: its content is recorded as
// uploaded, so nothing was sent. Changed: the file was saved again after its digest, so nothing of it was
// sent under that digest; the path is to be taken again, from the stability wait, as the new version.
enum class UploadOutcome { Done, Failed, Offline, Changed, Skipped };

// The last component when it is an ordinary, valid UTF-8 name; otherwise "document".
std::string document_name_for(const fs::path& path);
// The whole path as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(const fs::path& path);

// What a 2xx answer's first result says.
struct UploadReply {
  std::string status;                       // "created" unless the result says otherwise
  std::optional<std::string> document_id;   // a text as is, an integer in decimal
  std::string reason;                       // with status "failed": the reason or "unknown"
};
UploadReply read_upload_reply(std::string_view body);

// Whether the service answers its health check (any 2xx, the body unread) within 5 s, through `client`.
bool service_answers(HttpClient& client, const AppConfig& config, std::stop_token stop = {});

// Carries `path` to the service through `client` (the uploader's client), with the uploader's record, kept
// between documents (refreshed times are left for its flush). Never fails towards the caller: every failure
// is one of the outcomes, and the user and the log learn of it here. When `stop` is requested the call ends
// early with Offline and leaves no trace; the caller is ending then anyway.
UploadOutcome upload_document(const UploaderContext& context, HttpClient& client, UploadRecord& record,
                              const fs::path& path, std::stop_token stop = {});

// The ending of a document whose handling threw `fault`: an `upload_failed` line with the fault's text as
// `error`, and `sha256` when the digest is known (not empty), and a failure notification. Never throws.
void report_upload_fault(const UploaderContext& context, const fs::path& path, std::string_view fault,
                         std::string_view sha256 = {}) noexcept;

}  // namespace nuvelo
