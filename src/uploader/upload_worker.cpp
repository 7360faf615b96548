#include "uploader/upload_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "state/upload_state.h"
#include "uploader/document_service.h"
#include "uploader/follow_up.h"
#include "uploader/upload_request.h"
#include "watcher/folder_watcher.h"

namespace nuvelo {
namespace {

using namespace std::chrono_literals;

constexpr auto kStableReading = 1500ms;
constexpr auto kStableDeadline = 120s;
constexpr std::uint32_t kAttempts = 5;

const std::string kNews = "Nuvelo";
const std::string kFailureTitle = "Nuvelo — שגיאה";

// One reading of the file behind `path` (links followed).
struct Reading {
  std::uint64_t size = 0;
  bool regular = false;
  std::chrono::system_clock::time_point changed;  // mtime: the kernel's wall clock, never the app's
};

std::optional<Reading> read_metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Reading{.size = static_cast<std::uint64_t>(st.st_size),
                 .regular = S_ISREG(st.st_mode),
                 .changed = std::chrono::system_clock::time_point(
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))};
}

// Whether a file last changed a whole reading interval ago: two readings that far apart would have found the
// same size. Measured in real wall time, since that is what stamps mtime (a test's app clock may run faster).
bool settled(const Reading& r) { return std::chrono::system_clock::now() - r.changed >= kStableReading; }

enum class Writers { None, Some, Unknown };

// Whether some process holds the file open for writing. Linux grants a read lease only when nobody does; it
// is handed back at once. Leases need the file's owner (or CAP_LEASE) and a file system that has them: where
// they cannot be had the answer is Unknown and the timing rule decides alone.
Writers open_writers(const fs::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // EWOULDBLOCK: another process holds a write lease on it.
  if (!file) return errno == EWOULDBLOCK ? Writers::Some : Writers::Unknown;
  const int fd = file.get();
  Writers answer = Writers::Unknown;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A writer that opens the file while the lease is held breaks it, and the kernel signals the holder:
    // SIGIO by default, which ends the process. SIGURG is ignored unless someone asks for it.
    (void)::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
      answer = Writers::None;
    } else if (errno == EAGAIN) {
      answer = Writers::Some;
    }
  }
  return answer;
}

// Stable: not empty, not held open by a writer, and settled already or the same size as a reading ago.
bool still(const fs::path& path, const Reading& r, std::optional<std::uint64_t> before) {
  if (r.size == 0) return false;
  if (before ? *before != r.size : !settled(r)) return false;
  return !r.regular || open_writers(path) != Writers::Some;
}

enum class Stability { Ready, Empty, Unreadable, Stopped };

// Watches the file until it holds still, or until the first reading past the deadline. A file that has not
// changed for a reading interval is taken at the first reading.
Stability wait_until_stable(const Clock& clock, const fs::path& path, std::stop_token stop) {
  const Instant deadline = clock.now() + kStableDeadline;
  auto reading = read_metadata(path);
  if (!reading) return Stability::Unreadable;
  if (still(path, *reading, std::nullopt)) return Stability::Ready;
  while (true) {
    if (!clock.sleep_for(kStableReading, stop)) return Stability::Stopped;
    const auto next = read_metadata(path);
    if (!next) return Stability::Unreadable;
    const bool stable = still(path, *next, reading->size);
    reading = next;
    if (stable || clock.now() > deadline) break;
  }
  return reading->size == 0 ? Stability::Empty : Stability::Ready;
}

// Opens a document for reading without ever blocking: a FIFO or a device put in its place would hold open()
// or read() for good. Only a regular file, as the open descriptor shows it (not the path), is taken. -1 when
// it cannot be opened or is no regular file.
int open_document(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.release();
}

nlohmann::json id_json(const std::optional<std::string>& id) { return id ? nlohmann::json(*id) : nlohmann::json(nullptr); }

std::string in_quotes(std::string_view name) { return "“" + std::string(name) + "”"; }

}  // namespace

bool service_answers(HttpClient& client, const AppConfig& config, std::stop_token stop) {
  HttpRequest health;
  health.url = service_base(config) + std::string(kHealthPath);
  health.timeout = std::chrono::seconds(5);
  health.status_only = true;  // a 2xx alone means reachable: its body is not read
  health.stop = std::move(stop);
  const auto answer = client.request(health);
  return answer && answer->status >= 200 && answer->status <= 299;
}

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

  const auto digest = [&]() -> Result<FileDigest> {
    const UniqueFd fd(open_document(path));
    if (!fd) return fail("cannot be read");
    return sha256_fd(fd.get());
  }();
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

  const AppConfig config = load_app_config(app);
  const UploadTarget target = upload_target(config, *key, path);
  // The key is read once per document: when no request can carry it, no later attempt can either.
  const bool key_unsendable = !is_valid_header_value(target.key_header_value);
  std::uint32_t network_failures = 0;
  std::uint32_t attempts = 0;
  std::string last_error;
  bool certain = false;    // this failure would only repeat: no further attempt
  bool permanent = false;  // nothing but a new key or new settings can change it
  std::optional<HttpResponse> accepted;

  for (std::uint32_t attempt = 1; attempt <= kAttempts && !accepted; ++attempt) {
    const int fd = open_document(path);
    if (fd < 0) return read_error();
    // A watched folder may be shared: what is opened there must really lie inside the watched folders.
    if (leaves_watched_folders(path, fd, config.watch_folders)) {
      ::close(fd);
      return read_error();
    }
    auto request = build_upload_request(target, name, digest->byte_count, fd);
    if (!request) {
      last_error = request.error();
      certain = permanent = key_unsendable;
    } else {
      request->stop = stop;
      auto answer = client.request(*request);
      if (stop.stop_requested()) return UploadOutcome::Offline;
      if (!answer) {
        last_error = answer.error().text;
        if (answer.error().kind == HttpFailureKind::Timeout && service_answers(client, config, stop)) {
          // The service is there; this file did not make it within the time-out. A large file on a slow
          // uplink would only time out again, and taking it for an outage would send it again and again.
          certain = true;
        } else if (answer.error().is_network()) {
          ++network_failures;
        }
        if (stop.stop_requested()) return UploadOutcome::Offline;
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
    attempts = attempt;
    if (certain) break;
    if (attempt < kAttempts && !clock.sleep_for(std::chrono::seconds(1u << attempt), stop)) {
      return UploadOutcome::Offline;
    }
  }

  if (!accepted) {
    if (network_failures == kAttempts) return UploadOutcome::Offline;
    record.record(sha, file, "failed", std::nullopt);
    log("upload_failed", {{"sha256", sha}, {"error", last_error}, {"permanent", permanent}});
    show_notification(app, kFailureTitle,
                      "העלאת " + in_quotes(name) + " נכשלה אחרי " + std::to_string(attempts) + " ניסיונות");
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
  if (reply.document_id) announce_document_details(app, name, *reply.document_id);
  return UploadOutcome::Done;
}

void report_upload_fault(App& app, const fs::path& path, std::string_view fault) noexcept {
  try {
    append_activity(app, "upload_failed", path_text(path),
                    {{"error", std::string(fault)}, {"permanent", false}});
  } catch (...) {
  }
  try {
    show_notification(app, kFailureTitle,
                      "העלאת " + in_quotes(document_name_for(path)) + " נכשלה: " + std::string(fault));
  } catch (...) {
  }
}

}  // namespace nuvelo
