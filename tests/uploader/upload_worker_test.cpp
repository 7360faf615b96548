#include "uploader/upload_worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "activity/activity_log.h"
#include "activity_lines.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/time.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "fake_service.h"
#include "manual_time.h"
#include "recording_app.h"
#include "state/upload_state.h"
#include "temp_home.h"
#include "uploader_app.h"

namespace nuvelo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::activity;
using testing::lines_of;
using testing::FakeAnswer;
using testing::uploaded_bytes;
using testing::FakeService;
using testing::Notification;
using testing::RecordingApp;
using testing::TempHome;
using testing::write_text;

const std::string kNews = "Nuvelo";
const std::string kFailure = "Nuvelo \u2014 שגיאה";

std::vector<std::string> events(const TempHome& home) {
  std::vector<std::string> out;
  for (const auto& line : activity(home)) out.push_back(line["event"]);
  return out;
}

// The document bytes of each upload whose body arrived whole (a body broken off on purpose is not one).
std::vector<std::string> whole_uploads(const FakeService& service) {
  std::vector<std::string> out;
  for (const auto& r : service.requests("POST", "/api/v1/documents")) {
    if (r.header("content-length") == std::to_string(r.body_size)) out.push_back(uploaded_bytes(r));
  }
  return out;
}

// Sets a file's modification time, as a file saved at `when` would have it.
void set_mtime(const fs::path& path, system_clock::time_point when) {
  const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A clock a million times slower than real time: 1.5 s of it last 17 days. A call on it that comes back by
// itself made no sleep on the way.
constexpr double kStandingClock = 1e-6;

// upload_document on `standing`, stopped when it has not come back after 10 s (real time): none then.
std::optional<UploadOutcome> upload_without_sleeping(RecordingApp& standing, HttpClient& client,
                                                     const fs::path& path) {
  std::promise<UploadOutcome> result;
  auto done = result.get_future();
  std::jthread worker(
      [&](std::stop_token stop) { result.set_value(upload_document(standing, client, path, stop)); });
  if (done.wait_for(10s) == std::future_status::ready) return done.get();
  worker.request_stop();
  return std::nullopt;
}

class UploadWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig config = default_settings();
    config.api_base = service.base_url();
    ASSERT_TRUE(save_app_config(app, config));
    ASSERT_TRUE(write_api_key(app, "key-1"));
    doc = home.path() / "docs" / "a.pdf";
    write_text(doc, "%PDF-1.4 receipt");
    sha = sha256_file(doc)->sha256;
  }

  void set_api_base(std::string base) {
    AppConfig config = load_app_config(app);
    config.api_base = std::move(base);
    ASSERT_TRUE(save_app_config(app, config));
  }

  // An upload on `on`, its clock moved from one wait (stability readings, back-offs) to the next until it ends.
  UploadOutcome upload_on(RecordingApp& on, const fs::path& path) {
    auto outcome = std::async(std::launch::async, [&] { return upload_document(on, *client, path); });
    const bool ended = testing::advance_until(
        on.clock(), [&] { return outcome.wait_for(0s) == std::future_status::ready; }, 1h);
    EXPECT_TRUE(ended) << "the upload did not end";
    return ended ? outcome.get() : UploadOutcome::Failed;
  }
  UploadOutcome upload(const fs::path& path) { return upload_on(app, path); }
  UploadOutcome upload() { return upload(doc); }

  std::optional<FileRecord> record() const {
    const auto state = load_upload_state(app);
    const auto it = state.files.find(sha);
    if (it == state.files.end()) return std::nullopt;
    return it->second;
  }

  TempHome home;
  FakeService service;
  RecordingApp app{ManualTime{}};
  Result<HttpClient> client = HttpClient::create(300s);
  fs::path doc;
  std::string sha;
};

TEST_F(UploadWorker, EndingsOfAnAcceptedUpload) {
  const struct {
    const char* what;
    FakeAnswer answer;
    UploadOutcome outcome;
    const char* record_status;
    std::optional<std::string> document_id;
    json line;  // the ending's activity line, without file and ts
    Notification notification;
  } cases[] = {
      {"created with a text id", FakeAnswer::json(201, R"({"results":[{"status":"created","documentId":"doc-1"}]})"),
       UploadOutcome::Done, "uploaded", "doc-1",
       {{"event", "uploaded"}, {"http_status", 201}, {"document_id", "doc-1"}},
       {kNews, "המסמך “a.pdf” הועלה ומעובד…"}},
      {"integer id", FakeAnswer::json(200, R"({"results":[{"documentId":42}]})"), UploadOutcome::Done, "uploaded", "42",
       {{"event", "uploaded"}, {"http_status", 200}, {"document_id", "42"}}, {kNews, "המסמך “a.pdf” הועלה ומעובד…"}},
      {"negative id", FakeAnswer::json(200, R"({"results":[{"status":"queued","documentId":-9223372036854775808}]})"),
       UploadOutcome::Done, "uploaded", "-9223372036854775808",
       {{"event", "uploaded"}, {"http_status", 200}, {"document_id", "-9223372036854775808"}},
       {kNews, "המסמך “a.pdf” הועלה ומעובד…"}},
      {"fraction id", FakeAnswer::json(200, R"({"results":[{"documentId":4.5}]})"), UploadOutcome::Done, "uploaded",
       std::nullopt, {{"event", "uploaded"}, {"http_status", 200}, {"document_id", nullptr}},
       {kNews, "המסמך “a.pdf” הועלה ומעובד…"}},
      {"id too large", FakeAnswer::json(200, R"({"results":[{"documentId":9223372036854775808}]})"),
       UploadOutcome::Done, "uploaded", std::nullopt,
       {{"event", "uploaded"}, {"http_status", 200}, {"document_id", nullptr}}, {kNews, "המסמך “a.pdf” הועלה ומעובד…"}},
      {"204 without a body", FakeAnswer{.status = 204}, UploadOutcome::Done, "uploaded", std::nullopt,
       {{"event", "uploaded"}, {"http_status", 204}, {"document_id", nullptr}}, {kNews, "המסמך “a.pdf” הועלה ומעובד…"}},
      {"2xx that is not JSON", FakeAnswer::json(200, "<html>ok</html>"), UploadOutcome::Done, "uploaded", std::nullopt,
       {{"event", "uploaded"}, {"http_status", 200}, {"document_id", nullptr}}, {kNews, "המסמך “a.pdf” הועלה ומעובד…"}},
      {"empty results", FakeAnswer::json(200, R"({"results":[]})"), UploadOutcome::Done, "uploaded", std::nullopt,
       {{"event", "uploaded"}, {"http_status", 200}, {"document_id", nullptr}}, {kNews, "המסמך “a.pdf” הועלה ומעובד…"}},
      {"body cut off", FakeAnswer{.status = 201, .body = R"({"results":[{"documentId":"x"}]})", .drop = FakeAnswer::Drop::InBody},
       UploadOutcome::Done, "uploaded", std::nullopt,
       {{"event", "uploaded"}, {"http_status", 201}, {"document_id", nullptr}}, {kNews, "המסמך “a.pdf” הועלה ומעובד…"}},
      {"duplicate", FakeAnswer::json(200, R"({"results":[{"status":"duplicate","documentId":"old-1"}]})"),
       UploadOutcome::Done, "uploaded", "old-1",
       {{"event", "uploaded_duplicate"}, {"http_status", 200}, {"document_id", "old-1"}},
       {kNews, "“a.pdf” כבר קיים בנובלו"}},
      {"failed result without a reason", FakeAnswer::json(200, R"({"results":[{"status":"failed"}]})"),
       UploadOutcome::Failed, "failed", std::nullopt,
       {{"event", "upload_failed"}, {"http_status", 200}, {"reason", "unknown"}, {"permanent", true}},
       {kFailure, "העלאת “a.pdf” נכשלה: unknown"}},
      {"failed result with a reason", FakeAnswer::json(201, R"({"results":[{"status":"failed","reason":"blurred"}]})"),
       UploadOutcome::Failed, "failed", std::nullopt,
       {{"event", "upload_failed"}, {"http_status", 201}, {"reason", "blurred"}, {"permanent", true}},
       {kFailure, "העלאת “a.pdf” נכשלה: blurred"}},
      {"refused 404", FakeAnswer::json(404, R"({"error":"no such route","n":1.5})"), UploadOutcome::Failed, "failed",
       std::nullopt,
       {{"event", "upload_failed"}, {"http_status", 404}, {"body", {{"error", "no such route"}, {"n", 1.5}}},
        {"permanent", true}},
       {kFailure, "העלאת “a.pdf” נכשלה (404)"}},
      // Valid JSON with a number beyond a double: logged as the nearest finite double, not dropped.
      {"refused 422 with a number beyond a double", FakeAnswer::json(422, R"({"error":"rejected","limit":1e400})"),
       UploadOutcome::Failed, "failed", std::nullopt,
       {{"event", "upload_failed"}, {"http_status", 422},
        {"body", {{"error", "rejected"}, {"limit", std::numeric_limits<double>::max()}}}, {"permanent", true}},
       {kFailure, "העלאת “a.pdf” נכשלה (422)"}},
      {"refused 401 with a body that is not JSON", FakeAnswer::json(401, "Unauthorized"), UploadOutcome::Failed,
       "failed", std::nullopt,
       {{"event", "upload_failed"}, {"http_status", 401}, {"body", json::object()}, {"permanent", true}},
       {kFailure, "העלאת “a.pdf” נכשלה (401)"}},
      {"refused 413", FakeAnswer::json(413, "[1,2]"), UploadOutcome::Failed, "failed", std::nullopt,
       {{"event", "upload_failed"}, {"http_status", 413}, {"body", {1, 2}}, {"permanent", true}},
       {kFailure, "העלאת “a.pdf” נכשלה (413)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(home.support() / "state.json");
    std::filesystem::remove(home.logs() / "uploads.log");
    service.clear_requests();
    RecordingApp fresh{ManualTime{}};
    service.on("POST", "/api/v1/documents", c.answer);

    EXPECT_EQ(upload_on(fresh, doc), c.outcome);
    ASSERT_EQ(service.requests("POST", "/api/v1/documents").size(), 1u);  // no retry
    const auto rec = record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status, c.record_status);
    EXPECT_EQ(rec->document_id, c.document_id);
    EXPECT_EQ(rec->path, doc.string());

    json expected = c.line;
    expected["file"] = doc.string();
    expected["sha256"] = sha;
    EXPECT_EQ(activity(home), std::vector<json>{expected});
    EXPECT_EQ(fresh.notifications(), std::vector<Notification>{c.notification});

    // The follow-up runs for a created document with an id, and only then.
    const bool follows = c.line["event"] == "uploaded" && c.document_id;
    if (follows) {
      EXPECT_TRUE(testing::advance_until(fresh.clock(), [&] { return service.request_count() >= 2; }, 1min))
          << "no follow-up";
      EXPECT_EQ(service.requests().back().target, "/api/v1/documents/" + *c.document_id);
    } else {
      testing::advance_by(fresh.clock(), 50s, 0);  // far past a follow-up's first wait
      EXPECT_EQ(service.request_count(), 1u) << "unexpected follow-up";
    }
    fresh.join_tasks();
  }
}

// A refused answer nested as deep as a JSON text may be: its line is still one that the settings page reads.
TEST_F(UploadWorker, RefusedAnswerOfAnyDepthLeavesAReadableLine) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  size_t deepest = 1;
  while (deepest < 100'000 && parse_json_strict(nested(deepest + 1))) ++deepest;
  service.on("POST", "/api/v1/documents", FakeAnswer::json(400, nested(deepest)));
  EXPECT_EQ(upload(), UploadOutcome::Failed);

  const auto items = read_recent_activity(app, 50);
  ASSERT_EQ(items.size(), 1u);
  auto line = items[0];
  line.erase("ts");
  EXPECT_EQ(line, (json{{"body", json::object()},
                        {"event", "upload_failed"},
                        {"file", doc.string()},
                        {"http_status", 400},
                        {"permanent", true},
                        {"sha256", sha}}));
}

TEST_F(UploadWorker, RequestCarriesTheDocumentAndTheKey) {
  service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
  ASSERT_EQ(upload(), UploadOutcome::Done);
  const auto sent = service.requests().at(0);
  EXPECT_EQ(sent.header("authorization"), "Bearer key-1");
  EXPECT_EQ(uploaded_bytes(sent), "%PDF-1.4 receipt");
  EXPECT_NE(sent.body.find("filename=\"a.pdf\"\r\nContent-Type: application/pdf\r\n"), std::string::npos);
}

TEST_F(UploadWorker, RetryEveryTimeSpendsTheAttempts) {
  service.on("POST", "/api/v1/documents", FakeAnswer::json(429, R"({"error":"slow down"})"));
  const Instant start = app.clock().now();
  EXPECT_EQ(upload(), UploadOutcome::Failed);

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 5u);
  // One stability reading, then back-offs of 2, 4, 8 and 16 s between the attempts, and none after the last.
  EXPECT_EQ(app.clock().now() - start, 1500ms + 2s + 4s + 8s + 16s);
  std::vector<json> expected;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    expected.push_back({{"event", "retry"}, {"file", doc.string()}, {"attempt", attempt}, {"error", "HTTP 429"}});
  }
  expected.push_back({{"event", "upload_failed"}, {"file", doc.string()}, {"sha256", sha}, {"error", "HTTP 429"},
                      {"permanent", false}});
  EXPECT_EQ(activity(home), expected);
  EXPECT_EQ(record()->status, "failed");
  EXPECT_EQ(app.notifications(), (std::vector<Notification>{{kFailure, "העלאת “a.pdf” נכשלה אחרי 5 ניסיונות"}}));
}

TEST_F(UploadWorker, OneAnswerAfterConnectionFailuresRulesOutOffline) {
  service.on("POST", "/api/v1/documents",
             std::vector<FakeAnswer>{FakeAnswer::dropped(), FakeAnswer::dropped(), FakeAnswer::dropped(),
                                     FakeAnswer::dropped(), FakeAnswer::json(503, "")});
  EXPECT_EQ(upload(), UploadOutcome::Failed);
  const auto lines = activity(home);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0]["error"].get<std::string>().starts_with("request failed")) << lines[0];
  EXPECT_EQ(lines[4]["error"], "HTTP 503");
  EXPECT_EQ(lines[5]["event"], "upload_failed");
  EXPECT_EQ(lines[5]["error"], "HTTP 503");
  EXPECT_EQ(lines[5]["permanent"], false);
  EXPECT_EQ(app.notifications().size(), 1u);
}

TEST_F(UploadWorker, UnreachableServiceIsOfflineWithRetryLinesOnly) {
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "connections dropped" : "connection refused");
    std::filesystem::remove(home.logs() / "uploads.log");
    if (dropped) service.on("POST", "/api/v1/documents", FakeAnswer::dropped());
    else set_api_base("http://127.0.0.1:" + std::to_string(testing::closed_local_port()));

    EXPECT_EQ(upload(), UploadOutcome::Offline);
    const auto lines = activity(home);
    ASSERT_EQ(lines.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(lines[i]["event"], "retry");
      EXPECT_EQ(lines[i]["attempt"], i + 1);
      EXPECT_EQ(lines[i]["error"].get<std::string>().find("key-1"), std::string::npos);
    }
    EXPECT_FALSE(record());
    EXPECT_FALSE(std::filesystem::exists(home.support() / "state.json"));
    EXPECT_TRUE(app.notifications().empty());
    set_api_base(service.base_url());
  }
}

// Settings or a key that no request can carry: every attempt fails before anything is sent, and the five are
// spent as for any failure that is not an outage.
TEST_F(UploadWorker, BuildFailureSpendsTheAttemptsWithoutSending) {
  const struct {
    const char* what;
    const char* header;
    const char* key;
    const char* error;
  } cases[] = {
      {"header name with a leading space", " authorization", "key-1", "invalid request: the key header's name is not valid"},
      {"key with a control character", "authorization", "key-1\x01x", "invalid request: the key holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(home.logs() / "uploads.log");
    std::filesystem::remove(home.support() / "state.json");
    AppConfig config = load_app_config(app);
    config.api_key_header = c.header;
    ASSERT_TRUE(save_app_config(app, config));
    ASSERT_TRUE(write_api_key(app, c.key));
    RecordingApp fresh{ManualTime{}};

    EXPECT_EQ(upload_on(fresh, doc), UploadOutcome::Failed);
    EXPECT_EQ(service.request_count(), 0u);
    std::vector<json> expected;
    for (int attempt = 1; attempt <= 5; ++attempt) {
      expected.push_back({{"event", "retry"}, {"file", doc.string()}, {"attempt", attempt}, {"error", c.error}});
    }
    expected.push_back({{"event", "upload_failed"}, {"file", doc.string()}, {"sha256", sha}, {"error", c.error},
                        {"permanent", false}});
    EXPECT_EQ(activity(home), expected);
    EXPECT_EQ(record()->status, "failed");
    EXPECT_EQ(fresh.notifications(), (std::vector<Notification>{{kFailure, "העלאת “a.pdf” נכשלה אחרי 5 ניסיונות"}}));
  }
}

TEST_F(UploadWorker, RecordedDigestAndMissingKey) {
  service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
  UploadState state;
  state.files[sha] = FileRecord{"/elsewhere/copy.pdf", "uploaded", "d", "2026-01-01T00:00:00+00:00"};
  save_upload_state(app, state);

  // Uploaded before: skipped, even without a key, since the duplicate check comes first. The record stays as it
  // was but for its time, which the skip refreshes: the document is still kept.
  erase_api_key(app);
  EXPECT_EQ(upload(), UploadOutcome::Skipped);
  EXPECT_EQ(activity(home), (std::vector<json>{{{"event", "skipped_duplicate"}, {"file", doc.string()}, {"sha256", sha}}}));
  const UploadState after = load_upload_state(app);
  ASSERT_EQ(after.files.size(), 1u);
  const FileRecord& kept = after.files.at(sha);
  EXPECT_EQ(kept, (FileRecord{"/elsewhere/copy.pdf", "uploaded", "d", kept.ts}));
  const auto refreshed = parse_rfc3339(kept.ts);
  ASSERT_TRUE(refreshed) << kept.ts;
  EXPECT_LT(std::chrono::abs(*refreshed - std::chrono::system_clock::now()), std::chrono::minutes(1));

  // A failed record does not stop a new attempt; here the key is missing.
  state.files[sha].status = "failed";
  save_upload_state(app, state);
  EXPECT_EQ(upload(), UploadOutcome::Failed);
  EXPECT_EQ(activity(home).back(), (json{{"event", "no_api_key"}, {"file", doc.string()}}));
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(app.notifications().empty());

  ASSERT_TRUE(write_api_key(app, "key-1"));
  EXPECT_EQ(upload(), UploadOutcome::Done);
  EXPECT_EQ(service.request_count(), 1u);
  EXPECT_EQ(record()->status, "uploaded");
  EXPECT_EQ(record()->path, doc.string());
}

TEST_F(UploadWorker, EmptyFileFailsWithoutATrace) {
  for (const bool saved_long_ago : {false, true}) {
    SCOPED_TRACE(saved_long_ago ? "saved an hour ago" : "just saved");
    write_text(doc, "");
    if (saved_long_ago)
      set_mtime(doc, system_clock::now() - 1h);  // nothing to take yet: watched all the same
    const Instant start = app.clock().now();
    EXPECT_EQ(upload(), UploadOutcome::Failed);
    // Waited out the 120 s deadline: the first reading past it, 1.5 s apart, ends the wait.
    EXPECT_EQ(app.clock().now() - start, 121500ms);
    EXPECT_FALSE(std::filesystem::exists(home.logs() / "uploads.log"));
    EXPECT_FALSE(std::filesystem::exists(home.support() / "state.json"));
    EXPECT_TRUE(app.notifications().empty());
    EXPECT_EQ(service.request_count(), 0u);
  }
}

// A file that grows between every two readings 1.5 s apart, by small appends each through its own open and
// close (no writer holds it, so the readings alone have to see it grow). One that stops is taken at the first
// reading that finds it the same size, whole. One that never stops is taken at the first reading past the
// 120 s deadline with what it has then, and that is what goes up under that digest, although it keeps
// growing while it is sent and between the attempts.
TEST_F(UploadWorker, GrowingFileIsTakenWhenItHoldsStillOrAtTheDeadline) {
  const struct {
    const char* what;
    std::optional<int> appends;  // none: it never stops
    Duration until_sent;         // of the app's clock, until the second attempt (after a 500 and 2 s)
  } cases[] = {
      {"stops after 25 appends", 25, 26 * 1500ms + 2s},
      {"never holds still", std::nullopt, 121500ms + 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(home.logs() / "uploads.log");
    std::filesystem::remove(home.support() / "state.json");
    service.clear_requests();
    write_text(doc, "%PDF-1.4 receipt");
    set_mtime(doc, system_clock::now() + 1h);  // just saved, however slow this machine is
    // Called by the test and by the service's thread.
    std::mutex mutex;
    int appended = 0;
    std::string at_first_request;
    const auto grow = [&] {
      std::lock_guard lock(mutex);
      if (c.appends && appended == *c.appends) return;
      const int fd = ::open(doc.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_EQ(::write(fd, "0123456789\n", 11), 11);
      ::close(fd);
      ++appended;
    };
    service.on("POST", "/api/v1/documents", [&](const testing::RecordedRequest&) {
      {
        std::lock_guard lock(mutex);
        if (!at_first_request.empty()) return FakeAnswer::json(201, "{}");
        at_first_request = testing::read_text(doc);
      }
      grow();
      return FakeAnswer::json(500, "");
    });
    RecordingApp fresh{ManualTime{}};
    const Clock& clock = fresh.clock();
    const Instant start = clock.now();

    auto outcome = std::async(std::launch::async, [&] { return upload_document(fresh, *client, doc); });
    const auto ended = [&] { return outcome.wait_for(0s) == std::future_status::ready; };
    // Each time the upload waits on the clock (a reading, a back-off), the file grows and the clock goes on.
    while (!ended()) {
      if (!clock.await_waiting(1, 10ms)) continue;
      ASSERT_LT(clock.now() - start, 10min) << "the wait has no deadline";
      grow();
      clock.advance(*clock.next_deadline() - clock.now());
    }
    ASSERT_EQ(outcome.get(), UploadOutcome::Done);
    EXPECT_EQ(clock.now() - start, c.until_sent);

    // Both attempts sent the file as it was digested, whole; a file that never held still has grown since.
    const std::string file_now = testing::read_text(doc);
    const std::string sent = [&] {
      std::lock_guard lock(mutex);
      return at_first_request;
    }();
    EXPECT_EQ(whole_uploads(service), std::vector<std::string>(2, sent));
    if (c.appends) {
      EXPECT_EQ(file_now, sent);
      EXPECT_EQ(file_now.size(), 16u + 25 * 11);
    } else {
      EXPECT_GT(file_now.size(), sent.size());
      EXPECT_TRUE(file_now.starts_with(sent));
    }
    // The record and the line name the digest of those bytes.
    write_text(home.path() / "sent.bin", sent);
    const std::string sent_sha = sha256_file(home.path() / "sent.bin")->sha256;
    const auto state = load_upload_state(app);
    ASSERT_EQ(state.files.size(), 1u);
    EXPECT_EQ(state.files.begin()->first, sent_sha);
    EXPECT_EQ(lines_of(home, "uploaded").at(0)["sha256"], sent_sha);
  }
}

TEST_F(UploadWorker, SettledFileIsTakenWithoutAWait) {
  service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
  set_mtime(doc, system_clock::now() - 1h);
  RecordingApp standing(kStandingClock);
  EXPECT_EQ(upload_without_sleeping(standing, *client, doc), UploadOutcome::Done);
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_EQ(uploaded_bytes(service.requests()[0]), "%PDF-1.4 receipt");
}

// A time-out while the service answers its health check is the file's own failed attempt: retried with the
// back-offs, and after five the ordinary failure. Only while the service is down as well is it an outage.
TEST_F(UploadWorker, TimeOutWhileTheServiceAnswersIsAnOrdinaryFailedAttempt) {
  const struct {
    const char* what;
    FakeAnswer health;
    UploadOutcome outcome;
  } cases[] = {
      {"service healthy", FakeAnswer{.status = 200}, UploadOutcome::Failed},
      {"service down as well", FakeAnswer::json(503, ""), UploadOutcome::Offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(home.logs() / "uploads.log");
    std::filesystem::remove(home.support() / "state.json");
    // Takes the whole body and keeps the answer back far beyond the client's time-out.
    FakeService slow;
    slow.on("POST", "/api/v1/documents", FakeAnswer{.status = 201, .delay = 5s});
    slow.on("GET", "/api/v1/health", c.health);
    set_api_base(slow.base_url());
    RecordingApp fresh{ManualTime{}};
    auto quick = HttpClient::create(300ms);  // gone before the service, so no connection keeps it waiting
    ASSERT_TRUE(quick);
    set_mtime(doc, system_clock::now() - 1h);  // settled: taken at the first reading

    const Instant start = fresh.clock().now();
    auto outcome = std::async(std::launch::async, [&] { return upload_document(fresh, *quick, doc); });
    ASSERT_TRUE(testing::advance_until(
        fresh.clock(), [&] { return outcome.wait_for(0s) == std::future_status::ready; }, 1h));
    EXPECT_EQ(outcome.get(), c.outcome);
    EXPECT_EQ(slow.requests("POST", "/api/v1/documents").size(), 5u);
    EXPECT_EQ(slow.requests("GET", "/api/v1/health").size(), 5u);  // asked after each time-out
    // The back-offs of 2, 4, 8 and 16 s lie between the five attempts.
    EXPECT_EQ(fresh.clock().now() - start, 2s + 4s + 8s + 16s);
    const auto lines = activity(home);
    ASSERT_GE(lines.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(lines[i]["event"], "retry");
      EXPECT_EQ(lines[i]["attempt"], i + 1);
      EXPECT_TRUE(lines[i]["error"].get<std::string>().starts_with("timed out")) << lines[i];
    }
    if (c.outcome == UploadOutcome::Offline) {
      EXPECT_EQ(lines.size(), 5u);
      EXPECT_FALSE(record());
      EXPECT_TRUE(fresh.notifications().empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5], (json{{"event", "upload_failed"},
                              {"file", doc.string()},
                              {"sha256", sha},
                              {"error", lines[4]["error"]},
                              {"permanent", false}}));
    EXPECT_EQ(record()->status, "failed");
    EXPECT_EQ(fresh.notifications(),
              (std::vector<Notification>{{kFailure, "העלאת “a.pdf” נכשלה אחרי 5 ניסיונות"}}));
  }
}

// A document saved again while its upload waits for another attempt: nothing of the new version goes up under
// the old version's digest, cut to the old length, and no record or line names a digest whose bytes were not
// sent. A save that the metadata cannot tell (same length, same inode, its time set back: `touch -r`, the 2 s
// clock of FAT) shows only in the bytes, as they are sent: that body breaks off before its end, and the
// attempt ends at once.
TEST_F(UploadWorker, DocumentSavedAgainBetweenAttemptsIsNotSentUnderTheOldDigest) {
  const std::string old_content = "%PDF-1.4 first version of the receipt";
  const std::string new_content = "%PDF-1.4 second version of the receipt, saved again and longer";
  const struct {
    const char* what;
    std::function<void()> save_again;
  } cases[] = {
      // As editors save: written beside it, then renamed over it.
      {"replaced by rename",
       [&] {
         write_text(doc.string() + ".new", new_content);
         std::filesystem::rename(doc.string() + ".new", doc);
       }},
      // The same file opened and written anew.
      {"rewritten in place", [&] { write_text(doc, new_content); }},
      // Same length, other bytes.
      {"same length in place", [&] { write_text(doc, std::string(old_content.size(), 'x')); }},
      {"same length in place, its time set back",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(doc.c_str(), &before), 0);
         write_text(doc, std::string(old_content.size(), 'y'));
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, doc.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(home.logs() / "uploads.log");
    std::filesystem::remove(home.support() / "state.json");
    service.clear_requests();
    write_text(doc, old_content);
    set_mtime(doc, system_clock::now() - 1h);
    const std::string old_sha = sha256_file(doc)->sha256;
    bool saved = false;
    service.on("POST", "/api/v1/documents", [&](const testing::RecordedRequest&) {
      if (saved) return FakeAnswer::json(201, R"({"results":[{"documentId":"d-1"}]})");
      saved = true;
      c.save_again();  // between the first attempt and the next
      return FakeAnswer::json(500, "");
    });
    RecordingApp fresh{ManualTime{}};

    const Instant start = fresh.clock().now();
    const UploadOutcome outcome = upload_on(fresh, doc);
    const std::string sent_sha = sha256_file(doc)->sha256;
    // Every body that went up whole holds one version whole.
    for (const auto& bytes : whole_uploads(service)) {
      EXPECT_TRUE(bytes == old_content || bytes == testing::read_text(doc)) << "sent: " << bytes;
    }
    // The old version was not sent whole after the first attempt: nothing names its digest as uploaded.
    const auto state = load_upload_state(app);
    EXPECT_FALSE(state.files.contains(old_sha) && state.files.at(old_sha).status == "uploaded");
    for (const auto& line : activity(home)) {
      if (line["event"] == "uploaded") {
        EXPECT_NE(line["sha256"], old_sha) << line;
      }
    }
    // This entry ends as soon as the next attempt finds the change, before its back-off: nothing of the new
    // version went up whole, and the new version takes its own turn.
    EXPECT_EQ(outcome, UploadOutcome::Changed);
    EXPECT_EQ(whole_uploads(service), std::vector<std::string>{old_content});
    EXPECT_EQ(events(home), std::vector<std::string>{"retry"});
    EXPECT_EQ(fresh.clock().now() - start, 2s);
    EXPECT_TRUE(fresh.notifications().empty());

    EXPECT_EQ(upload_on(fresh, doc), UploadOutcome::Done);
    const auto sent = whole_uploads(service);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], testing::read_text(doc));
    EXPECT_EQ(lines_of(home, "uploaded").at(0)["sha256"], sent_sha);
    EXPECT_EQ(load_upload_state(app).files.at(sent_sha).status, "uploaded");
    fresh.join_tasks();
  }
}

// Standard error sent to a file while it lives.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& file) : saved_(::dup(2)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The open-file limit of this process lowered to the descriptors it holds, so that every open fails with
// EMFILE, until `restore` or the end of its life.
class DescriptorsRunOut {
 public:
  DescriptorsRunOut() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit reached = saved_;
    reached.rlim_cur = static_cast<rlim_t>(lowest_free);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &reached), 0);
  }
  ~DescriptorsRunOut() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// With the open-file limit reached, a document cannot be opened: that is no fault of the document, so it is
// opened again after the attempts' back-off instead of ending as unreadable, for its digest as for an
// attempt. The activity log cannot be opened either then, so each failed try is also said on standard error,
// which needs no new descriptor.
TEST_F(UploadWorker, DocumentIsOpenedAgainWhenDescriptorsRunOut) {
  const struct {
    const char* what;
    int run_out_at;               // the upload's waits on the clock before the limit is reached
    std::optional<int> eased_at;  // and before it is restored; none: not while the upload lasts
    UploadOutcome outcome;
    std::vector<std::string> events;
    Duration took;
    size_t said;  // lines on standard error
  } cases[] = {
      // One reading, then the next finds the file still.
      {"for the digest", 1, 2, UploadOutcome::Done, {"uploaded"}, 1500ms + 2s, 1},
      // The first attempt is answered 500; the second cannot open the file; the third goes.
      {"for an attempt", 2, 3, UploadOutcome::Done, {"retry", "uploaded"}, 1500ms + 2s + 4s, 1},
      {"for as long as the tries last", 1, std::nullopt, UploadOutcome::Failed, {}, 1500ms + 30s, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(home.logs() / "uploads.log");
    std::filesystem::remove(home.support() / "state.json");
    service.clear_requests();
    service.on("POST", "/api/v1/documents",
               std::vector<FakeAnswer>{FakeAnswer::json(500, ""), FakeAnswer::json(201, "{}")});
    if (c.run_out_at == 1) service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
    // Just saved: read twice. Everything of the test's own that needs a descriptor (or a sanitizer's check
    // that does) is done before the limit is reached at one of the upload's waits.
    set_mtime(doc, system_clock::now() + 1h);
    RecordingApp fresh{ManualTime{}};
    const Clock& clock = fresh.clock();
    const fs::path said_file = home.path() / "stderr.txt";
    std::optional<DescriptorsRunOut> limit;
    {
      const StderrToFile said(said_file);
      const Instant start = clock.now();
      auto outcome = std::async(std::launch::async, [&] { return upload_document(fresh, *client, doc); });
      const auto ended = [&] { return outcome.wait_for(0s) == std::future_status::ready; };
      for (int waits = 0; !ended();) {
        if (!clock.await_waiting(1, 10ms)) continue;
        ++waits;
        if (waits == c.run_out_at) limit.emplace();
        if (c.eased_at && waits == *c.eased_at) limit.reset();
        clock.advance(*clock.next_deadline() - clock.now());
      }
      limit.reset();
      EXPECT_EQ(outcome.get(), c.outcome);
      EXPECT_EQ(clock.now() - start, c.took);
    }
    EXPECT_EQ(events(home), c.events);
    const std::string said = testing::read_text(said_file);
    size_t lines = 0;
    for (size_t at = 0; (at = said.find(doc.string() + ": cannot open the document: Too many open files",
                                        at)) != std::string::npos;
         ++at) {
      ++lines;
    }
    EXPECT_EQ(lines, c.said) << said;
    if (c.outcome == UploadOutcome::Done) {
      EXPECT_EQ(whole_uploads(service).back(), "%PDF-1.4 receipt");
      EXPECT_EQ(record()->status, "uploaded");
    } else {
      EXPECT_EQ(service.request_count(), 0u);
      EXPECT_EQ(fresh.notifications(),
                (std::vector<Notification>{{kFailure, "העלאת “a.pdf” נכשלה אחרי 5 ניסיונות"}}));
    }
  }
}

TEST_F(UploadWorker, UnreadableFileEndsInReadError) {
  service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
  const std::string missing = (home.path() / "gone.pdf").string();
  EXPECT_EQ(upload(missing), UploadOutcome::Failed);
  EXPECT_EQ(activity(home), (std::vector<json>{{{"event", "read_error"}, {"file", missing}}}));

  // A folder passes the stability wait but cannot be read as a document.
  std::filesystem::remove(home.logs() / "uploads.log");
  std::filesystem::create_directories(home.path() / "folder.pdf");
  write_text(home.path() / "folder.pdf" / "x", "x");
  EXPECT_EQ(upload(home.path() / "folder.pdf"), UploadOutcome::Failed);
  EXPECT_EQ(events(home), std::vector<std::string>{"read_error"});
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(app.notifications().empty());
}

// A document of a watched folder that turns out, when it is opened, to be a link out of the watched folders (swapped
// in after the watcher sent it) is not uploaded. Files handed over elsewhere are the user's choice and go as before.
TEST_F(UploadWorker, LinkOutOfTheWatchedFoldersIsNotUploaded) {
  service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
  AppConfig config = load_app_config(app);
  config.watch_folders = {"", (home.path() / "docs").string()};  // an empty folder text holds nothing
  ASSERT_TRUE(save_app_config(app, config));
  write_text(home.path() / "private/shadow", "root:$6$secret");
  write_text(home.path() / "private/taxes.pdf", "%PDF-1.4 taxes");
  const fs::path secret = home.path() / "docs/secret.pdf";
  std::filesystem::create_symlink(home.path() / "private/shadow", secret);
  std::filesystem::create_symlink(home.path() / "private", home.path() / "docs/linked");
  for (const fs::path& path : {secret, home.path() / "docs/linked/taxes.pdf"}) {
    SCOPED_TRACE(path.string());
    std::filesystem::remove(home.logs() / "uploads.log");
    EXPECT_EQ(upload(path), UploadOutcome::Failed);
    EXPECT_EQ(activity(home), (std::vector<json>{{{"event", "read_error"}, {"file", path.string()}}}));
  }
  EXPECT_EQ(service.request_count(), 0u);

  // A link that stays inside, and a link handed over from outside the watched folders, are uploaded.
  std::filesystem::create_symlink("a.pdf", home.path() / "docs/inside.pdf");
  std::filesystem::create_symlink(home.path() / "private/taxes.pdf", home.path() / "handed.pdf");
  EXPECT_EQ(upload(home.path() / "docs/inside.pdf"), UploadOutcome::Done);
  EXPECT_EQ(upload(home.path() / "handed.pdf"), UploadOutcome::Done);
  const auto sent = service.requests("POST", "/api/v1/documents");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(uploaded_bytes(sent[0]), "%PDF-1.4 receipt");
  EXPECT_EQ(uploaded_bytes(sent[1]), "%PDF-1.4 taxes");
}

TEST_F(UploadWorker, FileRemovedDuringTheWait) {
  auto outcome = std::async(std::launch::async, [&] { return upload_document(app, *client, doc); });
  ASSERT_TRUE(app.clock().await_waiting(1));  // between two readings
  std::filesystem::remove(doc);
  app.clock().advance(1500ms);
  EXPECT_EQ(outcome.get(), UploadOutcome::Failed);
  EXPECT_EQ(events(home), std::vector<std::string>{"read_error"});
}

TEST_F(UploadWorker, FileRemovedAfterTheDigest) {
  service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
  // The key is read after the digest and before the first attempt: as a pipe it holds the worker there while the
  // file goes away. (The record is no help: a pipe in its place is not waited for.)
  const fs::path key_path = *api_key_file_path(app);
  fs::remove(key_path);
  ASSERT_EQ(::mkfifo(key_path.c_str(), 0600), 0);
  std::jthread remover([&] {
    // Opening the writing end succeeds once the worker has opened the key for reading.
    int fd = -1;
    for (int i = 0; i < 10000 && fd < 0; ++i) {
      fd = ::open(key_path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(1ms);
    }
    std::filesystem::remove(doc);
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "key-1", 5), 5);
      ::close(fd);
    }
  });
  EXPECT_EQ(upload(), UploadOutcome::Failed);
  EXPECT_EQ(events(home), std::vector<std::string>{"read_error"});  // at attempt 1, no retry line
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(app.notifications().empty());
}

TEST_F(UploadWorker, FileNameThatIsNotUtf8) {
  service.on("POST", "/api/v1/documents", FakeAnswer::json(201, R"({"results":[{"status":"duplicate"}]})"));
  const fs::path odd = home.path() / "docs" / "scan\xFF\xFE.pdf";
  write_text(odd, "bytes");
  EXPECT_EQ(upload(odd), UploadOutcome::Done);
  const std::string text = (home.path() / "docs").string() + "/scan\xEF\xBF\xBD\xEF\xBF\xBD.pdf";
  EXPECT_EQ(activity(home).at(0)["file"], text);
  const auto state = load_upload_state(app);
  EXPECT_EQ(state.files.begin()->second.path, text);
  EXPECT_NE(service.requests().at(0).body.find("filename=\"document\""), std::string::npos);
  EXPECT_EQ(app.notifications(), (std::vector<Notification>{{kNews, "“document” כבר קיים בנובלו"}}));
}

TEST(UploadWorkerNames, DocumentNameAndPathText) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/home/u/docs/a.pdf", "a.pdf"}, {"/home/u/docs/חשבונית.pdf", "חשבונית.pdf"}, {"/home/u/docs/a.pdf/", "a.pdf"},
      {"/home/u/docs/a.pdf/.", "a.pdf"}, {"relative.png", "relative.png"},           {"/", "document"},
      {"/home/..", "document"},          {".", "document"},                           {"", "document"},
      {"/d/\xFF.pdf", "document"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_name_for(c.path), c.name) << c.path;
  EXPECT_EQ(path_text("/d/\xC3(x"), "/d/\xEF\xBF\xBD(x");
}

TEST(UploadWorkerReply, FirstResultOnly) {
  const struct {
    const char* body;
    const char* status;
    std::optional<std::string> id;
    const char* reason;
  } cases[] = {
      {R"({"results":[{"status":"failed","reason":"dup page"},{"status":"created"}]})", "failed", std::nullopt, "dup page"},
      {R"({"results":[{"status":"failed","reason":7}]})", "failed", std::nullopt, "unknown"},
      {R"({"results":[{"status":"Duplicate","documentId":"x"}]})", "created", "x", ""},
      {R"({"results":[{"status":5,"documentId":0}]})", "created", "0", ""},
      {R"({"results":["created"]})", "created", std::nullopt, ""},
      {R"({"results":{"status":"failed"}})", "created", std::nullopt, ""},
      {R"([{"status":"failed"}])", "created", std::nullopt, ""},
      {R"({"results":[{"documentId":1e3}]})", "created", std::nullopt, ""},
      {R"({"results":[{"documentId":true}]})", "created", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const UploadReply r = read_upload_reply(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.document_id, c.id) << c.body;
    EXPECT_EQ(r.reason, c.reason) << c.body;
  }
}

}  // namespace
}  // namespace nuvelo
