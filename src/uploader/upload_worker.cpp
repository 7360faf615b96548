#include "uploader/upload_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "state/upload_state.h"
#include "uploader/document_service.h"
#include "uploader/follow_up.h"
#include "uploader/upload_request.h"

namespace nuvelo {
namespace {

using namespace std::chrono_literals;

constexpr auto kStableReading = 1500ms;
constexpr auto kStableDeadline = 120s;
constexpr std::uint32_t kAttempts = 5;

const std::string kNews = "Nuvelo";
const std::string kFailureTitle = "Nuvelo — שגיאה";

// The size of the file behind `path` (links followed), or none when its metadata cannot be read.
std::optional<std::uint64_t> size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

enum class Stability { Ready, Empty, Unreadable, Stopped };

// Watches the size until it holds still (and is not 0) between two readings 1.5 s apart, or until the first
// reading past the deadline.
Stability wait_until_stable(const Clock& clock, const fs::path& path, std::stop_token stop) {
  const Instant deadline = clock.now() + kStableDeadline;
  auto size = size_of(path);
  if (!size) return Stability::Unreadable;
  while (true) {
    if (!clock.sleep_for(kStableReading, stop)) return Stability::Stopped;
    const auto next = size_of(path);
    if (!next) return Stability::Unreadable;
    const bool stable = *next != 0 && *next == *size;
    size = next;
    if (stable || clock.now() > deadline) break;
  }
  return *size == 0 ? Stability::Empty : Stability::Ready;
}

nlohmann::json id_json(const std::optional<std::string>& id) { return id ? nlohmann::json(*id) : nlohmann::json(nullptr); }

std::string in_quotes(std::string_view name) { return "“" + std::string(name) + "”"; }

}  // namespace

std::string document_name_for(const fs::path& path) {
  // Trailing separators and "." components do not name anything: "/a/b/" and "/a/b/." name b.
  fs::path last;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  const std::string name = last.string();
  if (name.empty() || name == ".." || last.has_root_directory() || !is_valid_utf8(name)) {
    return "document";
  }
  return name;
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

UploadReply read_upload_reply(std::string_view body) {
  UploadReply reply{.status = "created", .document_id = std::nullopt, .reason = {}};
  const auto answer = parse_json_strict(body);
  if (!answer || !answer->is_object()) return reply;
  const JsonValue* results = answer->find("results");
  if (!results || !results->is_array() || results->items.empty() || !results->items[0].is_object()) return reply;
  const JsonValue& first = results->items[0];

  if (const JsonValue* status = first.find("status"); status && status->is_string()) {
    if (status->text == "duplicate" || status->text == "failed") reply.status = status->text;
  }
  if (const JsonValue* id = first.find("documentId")) {
    long long number = 0;
    if (id->is_string()) reply.document_id = id->text;
    else if (id->as_int64(number)) reply.document_id = std::to_string(number);
  }
  if (reply.status == "failed") {
    const JsonValue* reason = first.find("reason");
    reply.reason = reason && reason->is_string() ? reason->text : "unknown";
  }
  return reply;
}

UploadOutcome upload_document(App& app, HttpClient& client, const fs::path& path, std::stop_token stop) {
  UploadRecord record(app);
  const UploadOutcome outcome = upload_document(app, client, record, path, stop);
  record.flush();
  return outcome;
}

UploadOutcome upload_document(App& app, HttpClient& client, UploadRecord& record, const fs::path& path,
                              std::stop_token stop) {
  const Clock& clock = app.clock();
  const std::string name = document_name_for(path);
  const std::string file = path_text(path);
  const auto log = [&](std::string_view event, nlohmann::json extra) { append_activity(app, event, file, extra); };
  const auto read_error = [&] {
    log("read_error", nlohmann::json::object());
    return UploadOutcome::Failed;
  };

  switch (wait_until_stable(clock, path, stop)) {
    case Stability::Ready: break;
    case Stability::Empty: return UploadOutcome::Failed;  // nothing to upload, and nothing to tell
    case Stability::Unreadable: return read_error();
    case Stability::Stopped: return UploadOutcome::Offline;
  }

  const auto digest = sha256_file(path);
  if (!digest) return read_error();
  const std::string& sha = digest->sha256;

  const UploadState& state = record.current();
  if (const auto it = state.files.find(sha); it != state.files.end() && it->second.status == "uploaded") {
    record.refresh(sha);  // the document is still kept: its record must outlive the pruning of old ones
    log("skipped_duplicate", {{"sha256", sha}});
    return UploadOutcome::Done;
  }

  const auto key = read_api_key(app);
  if (!key) {
    log("no_api_key", nlohmann::json::object());
    return UploadOutcome::Failed;
  }

  const UploadTarget target = upload_target(load_app_config(app), *key, path);
  std::uint32_t network_failures = 0;
  std::string last_error;
  std::optional<HttpResponse> accepted;

  for (std::uint32_t attempt = 1; attempt <= kAttempts && !accepted; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_error();
    auto request = build_upload_request(target, name, digest->byte_count, fd);
    if (!request) {
      last_error = request.error();
    } else {
      request->stop = stop;
      auto answer = client.request(*request);
      if (stop.stop_requested()) return UploadOutcome::Offline;
      if (!answer) {
        if (answer.error().is_network()) ++network_failures;
        last_error = answer.error().text;
      } else {
        switch (classify_upload_status(answer->status)) {
          case UploadStatusClass::Accepted:
            accepted = std::move(*answer);
            continue;
          case UploadStatusClass::Retry:
            last_error = "HTTP " + std::to_string(answer->status);
            break;
          case UploadStatusClass::Refused: {
            auto body = answer->body_error ? Result<JsonValue>(fail("")) : parse_json_strict(answer->body);
            record.record(sha, file, "failed", std::nullopt);
            log("upload_failed", {{"sha256", sha},
                                  {"http_status", answer->status},
                                  {"body", body ? to_nlohmann(*body) : nlohmann::json::object()},
                                  {"permanent", true}});
            show_notification(app, kFailureTitle,
                              "העלאת " + in_quotes(name) + " נכשלה (" + std::to_string(answer->status) + ")");
            return UploadOutcome::Failed;
          }
        }
      }
    }
    log("retry", {{"attempt", attempt}, {"error", last_error}});
    if (attempt < kAttempts && !clock.sleep_for(std::chrono::seconds(1u << attempt), stop)) {
      return UploadOutcome::Offline;
    }
  }

  if (!accepted) {
    if (network_failures == kAttempts) return UploadOutcome::Offline;
    record.record(sha, file, "failed", std::nullopt);
    log("upload_failed", {{"sha256", sha}, {"error", last_error}, {"permanent", false}});
    show_notification(app, kFailureTitle, "העלאת " + in_quotes(name) + " נכשלה אחרי 5 ניסיונות");
    return UploadOutcome::Failed;
  }

  const int status = accepted->status;
  const UploadReply reply = read_upload_reply(accepted->body_error ? std::string_view() : accepted->body);
  if (reply.status == "failed") {
    record.record(sha, file, "failed", std::nullopt);
    log("upload_failed", {{"sha256", sha}, {"http_status", status}, {"reason", reply.reason}, {"permanent", true}});
    show_notification(app, kFailureTitle, "העלאת " + in_quotes(name) + " נכשלה: " + reply.reason);
    return UploadOutcome::Failed;
  }
  record.record(sha, file, "uploaded", reply.document_id);
  if (reply.status == "duplicate") {
    log("uploaded_duplicate", {{"sha256", sha}, {"http_status", status}, {"document_id", id_json(reply.document_id)}});
    show_notification(app, kNews, in_quotes(name) + " כבר קיים בנובלו");
    return UploadOutcome::Done;
  }
  log("uploaded", {{"sha256", sha}, {"http_status", status}, {"document_id", id_json(reply.document_id)}});
  show_notification(app, kNews, "המסמך " + in_quotes(name) + " הועלה ומעובד…");
  if (reply.document_id) start_document_follow_up(app, name, *reply.document_id);
  return UploadOutcome::Done;
}

}  // namespace nuvelo
