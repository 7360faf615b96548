#include "uploader/upload_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <expected>
#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "base/digest.h"
#include "base/file_version.h"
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
  FileVersion version;
  bool regular = false;
};

std::optional<Reading> read_metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Reading{.version = file_version(st), .regular = S_ISREG(st.st_mode)};
}

// Whether a file last changed a whole reading interval ago: two readings that far apart would have found the
// same size. Told by the wall clock that stamps files, never the app's (a test's app clock may run faster).
bool settled(const Reading& r) { return !changed_within(r.version, kStableReading); }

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
  if (r.version.size == 0) return false;
  if (before ? *before != r.version.size : !settled(r)) return false;
  return !r.regular || open_writers(path) != Writers::Some;
}

// Still: it held still. Changing: it was still changing at the deadline, and goes with what it has then.
enum class Stability { Still, Changing, Empty, Unreadable, Stopped };

// Watches the file until it holds still, or until the first reading past the deadline. A file that has not
// changed for a reading interval is taken at the first reading.
Stability wait_until_stable(const Clock& clock, const fs::path& path, std::stop_token stop) {
  const Instant deadline = clock.now() + kStableDeadline;
  auto reading = read_metadata(path);
  if (!reading) return Stability::Unreadable;
  if (still(path, *reading, std::nullopt)) return Stability::Still;
  while (true) {
    if (!clock.sleep_for(kStableReading, stop)) return Stability::Stopped;
    const auto next = read_metadata(path);
    if (!next) return Stability::Unreadable;
    const bool stable = still(path, *next, reading->version.size);
    reading = next;
    if (stable) return Stability::Still;
    if (clock.now() > deadline) break;
  }
  return reading->version.size == 0 ? Stability::Empty : Stability::Changing;
}

// Opens a document for reading without ever blocking: a FIFO or a device put in its place would hold open()
// or read() for good. Only a regular file, as the open descriptor shows it (not the path), is taken. The
// error is the system's error number, EINVAL for what is no regular file.
std::expected<UniqueFd, int> open_document(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Out of descriptors or memory: a passing state of this process or of the system, no fault of the document,
// which is opened again after a back-off instead of being taken for unreadable.
bool lacks_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

std::string open_error_text(int error) { return "cannot open the document: " + system_error_text(error); }

// A try that could not open the document for lack of resources is said on standard error as well as by its
// `retry` line: the activity log may need the very descriptor that is missing, standard error needs none.
void say_on_stderr(const std::string& file, const std::string& error) {
  std::fprintf(stderr, "nuvelo-desktop: uploader: %s: %s\n", file.c_str(), error.c_str());
}

Duration backoff(std::uint32_t attempt) { return std::chrono::seconds(1u << attempt); }

nlohmann::json id_json(const std::optional<std::string>& id) { return id ? nlohmann::json(*id) : nlohmann::json(nullptr); }

std::string in_quotes(std::string_view name) { return "“" + std::string(name) + "”"; }

std::string attempts_spent_text(std::string_view name) {
  return "העלאת " + in_quotes(name) + " נכשלה אחרי " + std::to_string(kAttempts) + " ניסיונות";
}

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

namespace {

// What one document's attempts and endings share, once its bytes are digested.
struct Hashed {
  FileDigest digest;
  FileVersion version;     // of the file as it was read for the digest
  bool held_still = true;  // false: taken at the deadline while it still changed
};

// Posts the digested document in up to five attempts and ends it. Anything sent whole is the digested bytes:
// they are hashed while they are sent and the body breaks off before its end when they differ; a file that
// held still is also checked before each attempt. A file saved again in between ends the call with Changed,
// without a record, a final line or a notification. One taken at the deadline while it still changed goes
// with the digested length, whatever is added after it.
UploadOutcome send_document(const UploaderContext& context, HttpClient& client, UploadRecord& record,
                            const fs::path& path, const std::string& name, const std::string& file,
                            const Hashed& hashed, std::stop_token stop) {
  const Clock& clock = context.files.clock();
  const std::string& sha = hashed.digest.sha256;
  const auto log = [&](std::string_view event, nlohmann::json extra) {
    append_activity(context.files, event, file, extra);
  };
  const auto read_error = [&] {
    log("read_error", nlohmann::json::object());
    return UploadOutcome::Failed;
  };
  const auto failed = [&](nlohmann::json extra, const std::string& body) {
    record.record(sha, file, "failed", std::nullopt);
    extra["sha256"] = sha;
    log("upload_failed", std::move(extra));
    context.notify(kFailureTitle, body);
    return UploadOutcome::Failed;
  };
  const auto key = read_api_key(context.files);
  if (!key) {
    log("no_api_key", nlohmann::json::object());
    return UploadOutcome::Failed;
  }

  const AppConfig config = load_app_config(context.files);
  const UploadTarget target = upload_target(config, *key, path);
  std::uint32_t network_failures = 0;
  std::string last_error;
  std::optional<HttpResponse> accepted;

  for (std::uint32_t attempt = 1; attempt <= kAttempts && !accepted; ++attempt) {
    auto opened = open_document(path);
    if (!opened && !lacks_resources(opened.error())) return read_error();
    // A watched folder may be shared: what is opened there must really lie inside the watched folders.
    if (opened && leaves_watched_folders(path, opened->get(), config.watch_folders)) return read_error();
    // Saved again since the digest: the new version goes the whole road as a path of its own.
    if (opened && hashed.held_still && file_version(opened->get()) != hashed.version) {
      return UploadOutcome::Changed;
    }

    if (!opened) {
      last_error = open_error_text(opened.error());
      say_on_stderr(file, last_error);
    } else if (auto request =
                   build_upload_request(target, name, hashed.digest.byte_count, opened->release(), sha);
               !request) {
      last_error = request.error();
    } else {
      request->stop = stop;
      auto answer = client.request(*request);
      if (stop.stop_requested()) return UploadOutcome::Offline;
      if (!answer) {
        const HttpFailure& failure = answer.error();
        // Other bytes than the digested ones were found while they were sent: none of them went up whole.
        if (failure.kind == HttpFailureKind::BodyChanged) return UploadOutcome::Changed;
        last_error = failure.text;
        // A time-out while the service answers its health check is this file's own failed attempt (a large
        // file on a slow uplink), not an outage: counted as one, it would be deferred and sent again forever.
        const bool outage = failure.kind == HttpFailureKind::Timeout ? !service_answers(client, config, stop)
                                                                      : failure.is_network();
        if (stop.stop_requested()) return UploadOutcome::Offline;
        if (outage) ++network_failures;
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
            return failed({{"http_status", answer->status},
                           {"body", body ? to_nlohmann(*body) : nlohmann::json::object()},
                           {"permanent", true}},
                          "העלאת " + in_quotes(name) + " נכשלה (" + std::to_string(answer->status) + ")");
          }
        }
      }
    }
    log("retry", {{"attempt", attempt}, {"error", last_error}});
    if (attempt < kAttempts && !clock.sleep_for(backoff(attempt), stop)) return UploadOutcome::Offline;
  }

  if (!accepted) {
    if (network_failures == kAttempts) return UploadOutcome::Offline;
    return failed({{"error", last_error}, {"permanent", false}}, attempts_spent_text(name));
  }

  const int status = accepted->status;
  const UploadReply reply = read_upload_reply(accepted->body_error ? std::string_view() : accepted->body);
  if (reply.status == "failed") {
    return failed({{"http_status", status}, {"reason", reply.reason}, {"permanent", true}},
                  "העלאת " + in_quotes(name) + " נכשלה: " + reply.reason);
  }
  record.record(sha, file, "uploaded", reply.document_id);
  if (reply.status == "duplicate") {
    log("uploaded_duplicate", {{"sha256", sha}, {"http_status", status}, {"document_id", id_json(reply.document_id)}});
    context.notify(kNews, in_quotes(name) + " כבר קיים בנובלו");
    return UploadOutcome::Done;
  }
  log("uploaded", {{"sha256", sha}, {"http_status", status}, {"document_id", id_json(reply.document_id)}});
  context.notify(kNews, "המסמך " + in_quotes(name) + " הועלה ומעובד…");
  if (reply.document_id) announce_document_details(context, name, *reply.document_id);
  return UploadOutcome::Done;
}

}  // namespace

UploadOutcome upload_document(const UploaderContext& context, HttpClient& client, UploadRecord& record,
                              const fs::path& path, std::stop_token stop) {
  const Clock& clock = context.files.clock();
  const std::string name = document_name_for(path);
  const std::string file = path_text(path);
  const auto read_error = [&] {
    append_activity(context.files, "read_error", file, nlohmann::json::object());
    return UploadOutcome::Failed;
  };

  bool held_still = true;
  switch (wait_until_stable(clock, path, stop)) {
    case Stability::Still: break;
    case Stability::Changing: held_still = false; break;
    case Stability::Empty: return UploadOutcome::Failed;  // nothing to upload, and nothing to tell
    case Stability::Unreadable: return read_error();
    case Stability::Stopped: return UploadOutcome::Offline;
  }

  // A lack of resources is waited out with the attempts' back-off, each try said, and the tries spent end as
  // the attempts do.
  auto opened = open_document(path);
  for (std::uint32_t attempt = 1; !opened && lacks_resources(opened.error()); ++attempt) {
    const std::string error = open_error_text(opened.error());
    append_activity(context.files, "retry", file, {{"attempt", attempt}, {"error", error}});
    say_on_stderr(file, error);
    if (attempt == kAttempts) {
      append_activity(context.files, "upload_failed", file, {{"error", error}, {"permanent", false}});
      context.notify(kFailureTitle, attempts_spent_text(name));
      return UploadOutcome::Failed;
    }
    if (!clock.sleep_for(backoff(attempt), stop)) return UploadOutcome::Offline;
    opened = open_document(path);
  }
  if (!opened) return read_error();
  const auto hashed = [&, fd = std::move(*opened)]() -> std::optional<Hashed> {
    const auto version = file_version(fd.get());
    auto digest = sha256_fd(fd.get());
    if (!version || !digest) return std::nullopt;
    return Hashed{.digest = std::move(*digest), .version = *version, .held_still = held_still};
  }();
  if (!hashed) return read_error();
  // Written to while it was read: the digest may mix two versions. The path is taken again once it holds
  // still. One taken at the deadline goes with the bytes read, which are the ones sent.
  if (held_still && hashed->digest.byte_count != hashed->version.size) return UploadOutcome::Changed;
  const std::string& sha = hashed->digest.sha256;

  const UploadState& state = record.current();
  if (const auto it = state.files.find(sha); it != state.files.end() && it->second.status == "uploaded") {
    record.refresh(sha);  // the document is still kept: its record must outlive the pruning of old ones
    append_activity(context.files, "skipped_duplicate", file, {{"sha256", sha}});
    return UploadOutcome::Skipped;
  }

  // From here on the digest is known, and a fault's failure line names it too.
  try {
    return send_document(context, client, record, path, name, file, *hashed, std::move(stop));
  } catch (const std::exception& e) {
    report_upload_fault(context, path, e.what(), sha);
  } catch (...) {
    report_upload_fault(context, path, "unknown error", sha);
  }
  return UploadOutcome::Failed;
}

void report_upload_fault(const UploaderContext& context, const fs::path& path, std::string_view fault,
                         std::string_view sha256) noexcept {
  try {
    nlohmann::json extra = {{"error", std::string(fault)}, {"permanent", false}};
    if (!sha256.empty()) extra["sha256"] = std::string(sha256);
    append_activity(context.files, "upload_failed", path_text(path), extra);
  } catch (...) {
  }
  try {
    context.notify(kFailureTitle,
                   "העלאת " + in_quotes(document_name_for(path)) + " נכשלה: " + std::string(fault));
  } catch (...) {
  }
}

}  // namespace nuvelo
