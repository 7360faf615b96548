#include "uploader/uploader_task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/digest.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "activity_lines.h"
#include "fake_service.h"
#include "manual_time.h"
#include "recording_app.h"
#include "runtime/tray_status.h"
#include "runtime/upload_counters.h"
#include "temp_home.h"
#include "uploader_app.h"

namespace nuvelo {
namespace {

TraySpec tray_spec(std::string id, std::string tooltip) {
  TraySpec spec;
  spec.id = std::move(id);
  spec.tooltip = std::move(tooltip);
  return spec;
}

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::activity;
using testing::FakeAnswer;
using testing::lines_of;
using testing::uploaded_bytes;
using testing::FakeService;
using testing::RecordingApp;
using testing::TempHome;
using testing::write_text;

// Waits (real time) until the log holds `count` lines of `event`.
bool wait_for_lines(const TempHome& home, std::string_view event, size_t count, milliseconds timeout = 10s) {
  const auto until = steady_clock::now() + timeout;
  while (steady_clock::now() < until) {
    if (lines_of(home, event).size() >= count) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Waits (real time) until the log holds `count` lines that are one of `events`.
bool wait_for_any_lines(const TempHome& home, std::vector<std::string_view> events, size_t count,
                        milliseconds timeout = 10s) {
  const auto until = steady_clock::now() + timeout;
  while (steady_clock::now() < until) {
    size_t seen = 0;
    for (const auto event : events) seen += lines_of(home, event).size();
    if (seen >= count) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

std::vector<std::string> events_of(const TempHome& home, const fs::path& file) {
  std::vector<std::string> out;
  for (auto& line : activity(home)) {
    if (line["file"] == file.string()) out.push_back(line["event"]);
  }
  return out;
}

std::vector<testing::RecordedRequest> uploads_of(const FakeService& service, std::string_view name) {
  std::vector<testing::RecordedRequest> out;
  for (auto& r : service.requests("POST", "/api/v1/documents")) {
    if (r.body.find("filename=\"" + std::string(name) + "\"") != std::string::npos) out.push_back(r);
  }
  return out;
}

// Sees every open of one file, whoever opens it, through inotify.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    // Closes are watched too, so two opens never follow each other as identical events (inotify merges
    // those).
    if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) {
      throw std::runtime_error("inotify");
    }
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Waits (real time) until the file was opened `count` more times; false on time-out.
  bool wait_for_opens(size_t count, milliseconds timeout = 10s) {
    const auto until = steady_clock::now() + timeout;
    size_t seen = 0;
    while (seen < count) {
      const auto left = duration_cast<milliseconds>(until - steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++seen;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  int fd_;
};

FileRecord record_aged(std::string status, SystemTime ts) { return FileRecord{"/p", std::move(status), std::nullopt, rfc3339_utc(ts)}; }

TEST(UploaderPruning, KeepsByStatusAndAge) {
  const SystemTime now = sys_days{2026y / 6 / 1} + 12h;
  const struct {
    const char* what;
    FileRecord record;
    bool kept;
  } cases[] = {
      {"uploaded, 89 days", record_aged("uploaded", now - days(89)), true},
      {"uploaded, 91 days", record_aged("uploaded", now - days(91)), false},
      {"uploaded, exactly 90 days", record_aged("uploaded", now - days(90)), false},
      {"uploaded, 1 ns short of 90 days", record_aged("uploaded", now - days(90) + 1ns), true},
      {"failed, 23 hours", record_aged("failed", now - 23h), true},
      {"failed, 25 hours", record_aged("failed", now - 25h), false},
      {"failed, exactly 1 day", record_aged("failed", now - 24h), false},
      {"Uploaded with a capital, 2 days", record_aged("Uploaded", now - 48h), false},
      {"Uploaded with a capital, 23 hours", record_aged("Uploaded", now - 23h), true},
      {"in the future", record_aged("failed", now + days(400)), true},
      {"date without a time", {"/p", "uploaded", std::nullopt, "2026-05-30"}, false},
      {"a word", {"/p", "uploaded", std::nullopt, "yesterday"}, false},
      {"no offset", {"/p", "uploaded", std::nullopt, "2026-05-30T10:00:00"}, false},
      {"empty", {"/p", "uploaded", std::nullopt, ""}, false},
      {"space and +02:00", {"/p", "uploaded", std::nullopt, "2026-05-30 10:00:00+02:00"}, true},
      {"lower-case t, fraction, z", {"/p", "failed", std::nullopt, "2026-06-01t10:00:00.123456z"}, true},
      {"offset of 24 hours", {"/p", "uploaded", std::nullopt, "2026-05-30T10:00:00+24:00"}, false},
      {"leap second", {"/p", "uploaded", std::nullopt, "2026-05-30T23:59:60Z"}, true},
  };
  for (const auto& c : cases) {
    UploadState state;
    state.files["d"] = c.record;
    const size_t removed = prune_upload_state(state, now);
    EXPECT_EQ(removed, c.kept ? 0u : 1u) << c.what;
    EXPECT_EQ(state.files.size(), c.kept ? 1u : 0u) << c.what;
  }
}

TEST(UploaderPaths, SameComponentByComponent) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/d/a.pdf", "/d/a.pdf", true},   {"/d//a.pdf", "/d/a.pdf", true}, {"/d/a.pdf/", "/d/a.pdf", true},
      {"/d/./a.pdf", "/d/a.pdf", true}, {"/d/a.pdf", "/D/a.pdf", false}, {"/d/../a.pdf", "/a.pdf", false},
      {"d/a.pdf", "/d/a.pdf", false},   {"./a.pdf", "a.pdf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(UploaderTick, MissedTicksAreNotMadeUp) {
  const Instant start{};
  EXPECT_EQ(next_health_tick(start, start), start + 60s);
  EXPECT_EQ(next_health_tick(start, start + 60s), start + 120s);
  EXPECT_EQ(next_health_tick(start, start + 61s), start + 120s);
  EXPECT_EQ(next_health_tick(start, start + 7min + 59s), start + 8min);  // a long upload: one tick, then on the minute
}

// The app's clock is moved by hand: each wait of the uploader (a file's stability readings, back-offs, the
// health-check tick) ends when the test moves time past it.
class UploaderTask : public ::testing::Test {
 protected:
  UploaderTask() : app(ManualTime{}) {}
  // A clock that runs by itself, this many times faster than real time, for a writer paced by real events.
  explicit UploaderTask(double speed) : app(speed) {}

  void SetUp() override {
    AppConfig config = default_settings();
    config.api_base = service.base_url();
    ASSERT_TRUE(save_app_config(app, config));
    ASSERT_TRUE(write_api_key(app, "key-1"));
    tray = app.add_tray(tray_spec("tray", "Nuvelo Desktop"));
    counters = std::make_shared<UploadCounters>();
    app.manage(counters);
  }

  void start(UploaderOptions options = {}) {
    auto [tx, rx] = make_channel<std::string>();
    queue = tx;
    start_uploader(app, std::move(rx), std::move(tx), options);
  }

  // Moves the clock from one wait of the uploader to the next until `done` holds (at most `span` of it).
  template <class Done>
  bool run_until(Done&& done, Duration span = 10min) {
    return testing::advance_until(app.clock(), std::forward<Done>(done), span);
  }
  bool has_lines(std::string_view event, size_t count) const { return lines_of(home, event).size() >= count; }

  fs::path document(std::string name, std::string content) {
    const fs::path p = home.path() / "docs" / name;
    write_text(p, content);
    return p;
  }

  TempHome home;
  FakeService service;
  RecordingApp app;
  std::shared_ptr<testing::RecordingTray> tray;
  std::shared_ptr<UploadCounters> counters;
  Sender<std::string> queue;
};

TEST_F(UploaderTask, UploadsInQueueOrderWithCountersAndTray) {
  service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
  start();
  EXPECT_EQ(tray->tooltip(), "Nuvelo Desktop");
  const auto a = document("a.pdf", "first");
  const auto b = document("b.pdf", "second");
  queue.send(a.string());
  queue.send(b.string());
  ASSERT_TRUE(run_until([&] { return has_lines("uploaded", 2); }));
  app.join_tasks();

  const auto lines = lines_of(home, "uploaded");
  EXPECT_EQ(lines[0]["file"], a.string());
  EXPECT_EQ(lines[1]["file"], b.string());
  EXPECT_EQ(counters->uploaded_count, 2u);
  EXPECT_EQ(counters->failed_count, 0u);
  EXPECT_FALSE(counters->uploading);
  const std::string busy = "Nuvelo \u2014 מעלה עכשיו\u2026";
  // Set busy, counted (still busy), cleared: the tooltip never keeps the busy text after an upload.
  EXPECT_EQ(tray->history(), (std::vector<std::string>{busy, busy, "Nuvelo \u2014 1 מסמכים עלו מאז ההפעלה", busy, busy,
                                                         "Nuvelo \u2014 2 מסמכים עלו מאז ההפעלה"}));
}

// The tray counts what the service received: a document skipped as already recorded was not sent, while one
// the service answers as a duplicate was.
TEST_F(UploaderTask, OnlyDocumentsTheServiceReceivedCountAsUploaded) {
  service.on("POST", "/api/v1/documents", [](const testing::RecordedRequest& r) {
    if (r.body.find("filename=\"e.pdf\"") != std::string::npos)
      return FakeAnswer::json(200, R"({"results":[{"status":"duplicate"}]})");
    return FakeAnswer::json(201, "{}");
  });
  const auto a = document("a.pdf", "new one");
  const auto b = document("b.pdf", "new two");
  const auto c = document("c.pdf", "recorded one");
  const auto d = document("d.pdf", "recorded two");
  const auto e = document("e.pdf", "held by the service already");
  UploadState recorded;
  for (const auto& p : {c, d}) {
    recorded.files[sha256_file(p)->sha256] = FileRecord{p.string(), "uploaded", std::nullopt, rfc3339_utc(system_clock::now())};
  }
  save_upload_state(app, recorded);
  start();
  for (const auto& p : {a, b, c, d, e}) queue.send(p.string());
  ASSERT_TRUE(run_until([&] { return has_lines("uploaded_duplicate", 1) && !counters->uploading; }));
  app.join_tasks();

  EXPECT_EQ(lines_of(home, "uploaded").size(), 2u);
  EXPECT_EQ(lines_of(home, "skipped_duplicate").size(), 2u);
  EXPECT_EQ(counters->uploaded_count, 3u);
  EXPECT_EQ(counters->failed_count, 0u);
  EXPECT_EQ(tray->tooltip(), "Nuvelo \u2014 3 מסמכים עלו מאז ההפעלה");
}

// A document handed over from outside the watched folders has no scan to find it again: when it found the
// network down, the next start queues it again. One from a watched folder is left to that folder's scan.
TEST_F(UploaderTask, DeferredHandedDocumentIsQueuedAgainAtTheNextStart) {
  const fs::path watched = home.path() / "docs";
  AppConfig config = load_app_config(app);
  config.watch_folders = {watched.string()};
  ASSERT_TRUE(save_app_config(app, config));
  const auto in_folder = document("scan.pdf", "in a watched folder");
  const fs::path handed = home.path() / "Downloads" / "ארנונה 03-2025.pdf";
  write_text(handed, "%PDF-1.4 handed over by a second launch");
  service.on("POST", "/api/v1/documents", FakeAnswer::dropped());
  service.on("GET", "/api/v1/health", FakeAnswer::json(503, ""));
  start();
  queue.send(handed.string());
  queue.send(in_folder.string());
  ASSERT_TRUE(run_until([&] { return has_lines("offline_deferred", 2) && !counters->uploading; }));
  app.join_tasks();  // the program ends (a log-out) while still offline

  const fs::path pending = home.support() / "pending.json";
  EXPECT_EQ(testing::read_text(pending), "{\n  \"paths\": [\n    " + json(handed.string()).dump() + "\n  ]\n}");

  // The next start, with the service back.
  service.clear_requests();
  service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
  RecordingApp next{ManualTime{}};
  auto [tx, rx] = make_channel<std::string>();
  start_uploader(next, std::move(rx), tx);
  // The line is written within the document's turn, the list is emptied at its end: wait for both, or the
  // stop below could come in between.
  EXPECT_TRUE(testing::advance_until(
      next.clock(), [&] { return has_lines("uploaded", 1) && !fs::exists(pending); }, 10min))
      << "the list keeps a document that went up";
  next.join_tasks();
  ASSERT_TRUE(has_lines("uploaded", 1));
  EXPECT_EQ(lines_of(home, "uploaded")[0]["file"], handed.string());
  EXPECT_EQ(uploads_of(service, "scan.pdf").size(), 0u);
}

TEST_F(UploaderTask, OfflinePathsWaitForAHealthyServiceAndReturnInOrder) {
  service.on("POST", "/api/v1/documents", FakeAnswer::dropped());
  service.on("GET", "/api/v1/health", FakeAnswer::json(503, ""));
  start();
  const auto a = document("a.pdf", "first");
  const auto b = document("b.pdf", "second");
  queue.send(a.string());
  queue.send(b.string());
  queue.send((home.path() / "docs/" / "./a.pdf").string());  // the same path as a, written otherwise
  ASSERT_TRUE(run_until([&] { return has_lines("offline_deferred", 3); }));
  const auto deferred = lines_of(home, "offline_deferred");
  EXPECT_EQ(deferred[0]["pending"], 1);
  EXPECT_EQ(deferred[1]["pending"], 2);
  EXPECT_EQ(deferred[2]["pending"], 2);
  EXPECT_EQ(counters->uploaded_count + counters->failed_count, 0u);
  EXPECT_EQ(tray->tooltip(), "Nuvelo \u2014 מוכן");

  // A 503 health answer leaves them deferred and writes nothing.
  const size_t health_before = service.requests("GET", "/api/v1/health").size();
  ASSERT_TRUE(run_until([&] { return service.requests("GET", "/api/v1/health").size() >= health_before + 2; }));
  EXPECT_TRUE(lines_of(home, "back_online").empty());
  EXPECT_TRUE(service.requests("GET", "/api/v1/health").back().header("authorization") == std::nullopt);

  service.clear_requests();
  service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
  service.on("GET", "/api/v1/health", FakeAnswer{.status = 204});
  ASSERT_TRUE(run_until([&] { return has_lines("uploaded", 2); }));
  app.join_tasks();

  EXPECT_EQ(lines_of(home, "back_online"), (std::vector<json>{{{"event", "back_online"}, {"file", ""}, {"resuming", 2}}}));
  const auto uploads = service.requests("POST", "/api/v1/documents");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_NE(uploads[0].body.find("filename=\"a.pdf\""), std::string::npos);
  EXPECT_NE(uploads[1].body.find("filename=\"b.pdf\""), std::string::npos);
  EXPECT_EQ(lines_of(home, "offline_deferred").size(), 3u);
}

// The health check needs the status alone: a 2xx whose body breaks off still means the service is back.
TEST_F(UploaderTask, HealthAnswerWhoseBodyBreaksOffStillMeansOnline) {
  service.on("POST", "/api/v1/documents", FakeAnswer::dropped());
  service.on("GET", "/api/v1/health",
             FakeAnswer{.status = 200, .body = R"({"status":"ok","checks":[1,2,3]})", .drop = FakeAnswer::Drop::InBody});
  start();
  const auto a = document("a.pdf", "first");
  queue.send(a.string());
  ASSERT_TRUE(run_until([&] { return has_lines("offline_deferred", 1); }));
  service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
  ASSERT_TRUE(run_until([&] { return has_lines("uploaded", 1); }));
  app.join_tasks();
  EXPECT_EQ(lines_of(home, "back_online"), (std::vector<json>{{{"event", "back_online"}, {"file", ""}, {"resuming", 1}}}));
}

TEST_F(UploaderTask, NoDeferredPathNoHealthCheck) {
  start();
  ASSERT_TRUE(testing::advance_by(app.clock(), 5min));  // five ticks
  app.join_tasks();
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(UploaderTask, QueueClosedEndsTheTask) {
  auto [tx, rx] = make_channel<std::string>();
  auto done = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    return run_uploader(app, std::move(rx), Sender<std::string>{}, {});
  });
  tx.send(document("a.pdf", "").string());
  tx.reset();
  ASSERT_TRUE(run_until([&] { return done.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(done.get());
}

TEST_F(UploaderTask, PruningAtStartWritesOnlyWhenSomethingGoes) {
  const fs::path state_path = home.support() / "state.json";
  const SystemTime now = system_clock::now();
  UploadState state;
  state.files["fresh"] = record_aged("uploaded", now - days(10));
  save_upload_state(app, state);
  ::utimensat(AT_FDCWD, state_path.c_str(), std::array<timespec, 2>{timespec{1, 0}, timespec{1, 0}}.data(), 0);
  const std::string bytes = testing::read_text(state_path);

  // The missing file's read_error shows that the start, and its pruning, are over.
  start();
  queue.send((home.path() / "missing.pdf").string());
  ASSERT_TRUE(wait_for_lines(home, "read_error", 1));
  app.join_tasks();
  struct stat st {};
  ASSERT_EQ(::stat(state_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1);
  EXPECT_EQ(testing::read_text(state_path), bytes);

  state.files["old"] = record_aged("failed", now - days(2));
  save_upload_state(app, state);
  RecordingApp second{ManualTime{}};
  auto [tx, rx] = make_channel<std::string>();
  start_uploader(second, std::move(rx), tx);
  tx.send((home.path() / "missing.pdf").string());
  ASSERT_TRUE(wait_for_lines(home, "read_error", 2));
  second.join_tasks();
  EXPECT_EQ(load_upload_state(app).files.size(), 1u);
  EXPECT_TRUE(load_upload_state(app).files.contains("fresh"));
}

TEST_F(UploaderTask, StopEndsTheTaskDuringABackOff) {
  service.on("POST", "/api/v1/documents", FakeAnswer::dropped());
  start();
  queue.send(document("a.pdf", "x").string());
  ASSERT_TRUE(run_until([&] { return service.request_count() >= 1; }));
  ASSERT_TRUE(app.clock().await_waiting(1));  // in the 2 s back-off, which time never ends here
  auto joined = std::async(std::launch::async, [&] { app.join_tasks(); });
  ASSERT_EQ(joined.wait_for(30s), std::future_status::ready) << "the stop did not end the back-off";
  EXPECT_EQ(service.request_count(), 1u);
  EXPECT_TRUE(lines_of(home, "offline_deferred").empty());
}

TEST_F(UploaderTask, DocumentSwappedForAPipeFailsAndTheNextGoesUp) {
  const auto a = document("a.pdf", "first");
  const auto b = document("b.pdf", "second");
  std::atomic<bool> swapped = false;
  service.on("POST", "/api/v1/documents", [&](const testing::RecordedRequest&) {
    if (swapped.exchange(true)) return FakeAnswer::json(201, "{}");
    // Between the first attempt and the retry the document becomes a named pipe that nobody writes to.
    fs::remove(a);
    EXPECT_EQ(::mkfifo(a.c_str(), 0600), 0);
    return FakeAnswer::json(503, "");
  });
  start();
  queue.send(a.string());
  queue.send(b.string());
  const bool next_uploaded = run_until([&] { return has_lines("uploaded", 1); });

  // Should the uploader be stuck on the pipe after all, writers coming and going let it go so the test can
  // end.
  std::atomic<bool> releasing = true;
  std::jthread release([&] {
    while (releasing) {
      if (const int fd = ::open(a.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
      std::this_thread::sleep_for(1ms);
    }
  });
  app.join_tasks();
  releasing = false;

  ASSERT_TRUE(next_uploaded) << "the uploader is stuck on the pipe";
  EXPECT_EQ(lines_of(home, "uploaded")[0]["file"], b.string());
  EXPECT_EQ(events_of(home, a), (std::vector<std::string>{"retry", "read_error"}));
  EXPECT_EQ(counters->failed_count, 1u);
  EXPECT_EQ(counters->uploaded_count, 1u);
}

TEST_F(UploaderTask, UploadTimingOutWhileTheServiceAnswersIsFailedNotDeferred) {
  service.on("POST", "/api/v1/documents", [](const testing::RecordedRequest& r) {
    // The large one never gets its answer within the time-out, though the service is well.
    if (r.body.find("filename=\"big.pdf\"") != std::string::npos)
      return FakeAnswer{.status = 201, .delay = 5s};
    return FakeAnswer::json(201, "{}");
  });
  service.on("GET", "/api/v1/health", FakeAnswer{.status = 200});
  start(UploaderOptions{.upload_timeout = 300ms});
  const auto big = document("big.pdf", "large");
  const auto small = document("small.pdf", "small");
  queue.send(big.string());
  queue.send(small.string());
  ASSERT_TRUE(run_until([&] { return has_lines("uploaded", 1); }));
  app.join_tasks();

  EXPECT_EQ(events_of(home, big),
            (std::vector<std::string>{"retry", "retry", "retry", "retry", "retry", "upload_failed"}));
  EXPECT_EQ(lines_of(home, "uploaded")[0]["file"], small.string());
  EXPECT_EQ(uploads_of(service, "big.pdf").size(), 5u);
  EXPECT_TRUE(lines_of(home, "offline_deferred").empty());
  EXPECT_EQ(counters->failed_count,
            1u);  // a failure: the minute's gate holds it back, no deferral re-sends it
  EXPECT_EQ(counters->uploaded_count, 1u);
}

// A document saved again between two attempts goes back on the queue: the version that the service receives
// is the new one, whole, under its own digest, and it is counted once.
TEST_F(UploaderTask, DocumentSavedAgainBetweenAttemptsGoesUpOnceAsTheNewVersion) {
  const auto a = document("a.pdf", "%PDF-1.4 first version");
  const std::string new_content = "%PDF-1.4 second version, saved again and longer";
  std::atomic<bool> saved = false;
  service.on("POST", "/api/v1/documents", [&](const testing::RecordedRequest&) {
    if (saved.exchange(true)) return FakeAnswer::json(201, R"({"results":[{"documentId":"d-1"}]})");
    write_text(a.string() + ".new", new_content);
    fs::rename(a.string() + ".new", a);
    return FakeAnswer::json(500, "");
  });
  service.on("GET", "/api/v1/documents/d-1", FakeAnswer::json(200, "{}"));
  start();
  queue.send(a.string());
  // Counted once the document's turn has ended, a little after its line (its follow-up is queued in between).
  ASSERT_TRUE(run_until(
      [&] { return has_lines("uploaded", 1) && counters->uploaded_count == 1 && !counters->uploading; }));
  app.join_tasks();

  const auto uploads = uploads_of(service, "a.pdf");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploaded_bytes(uploads[1]), new_content);
  const std::string new_sha = sha256_file(a)->sha256;
  EXPECT_EQ(lines_of(home, "uploaded")[0]["sha256"], new_sha);
  const auto state = load_upload_state(app);
  ASSERT_EQ(state.files.size(), 1u);
  EXPECT_EQ(state.files.begin()->first, new_sha);
  EXPECT_EQ(events_of(home, a), (std::vector<std::string>{"retry", "uploaded"}));
  EXPECT_EQ(counters->uploaded_count, 1u);
  EXPECT_EQ(counters->failed_count, 0u);
  EXPECT_FALSE(counters->uploading);
}

// An App whose clock() throws once when armed: a fault in the middle of one document's handling.
class FaultyApp : public RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  const Clock& clock() const override {
    if (armed_.exchange(false)) throw std::runtime_error("injected fault");
    return RecordingApp::clock();
  }
  void arm() { armed_ = true; }

 private:
  mutable std::atomic<bool> armed_ = false;
};

TEST(UploaderFaults, ADocumentThatThrowsIsItsOwnFailureAndTheNextGoesUp) {
  TempHome home;
  FakeService service;
  FaultyApp app(1000);
  AppConfig config = default_settings();
  config.api_base = service.base_url();
  ASSERT_TRUE(save_app_config(app, config));
  ASSERT_TRUE(write_api_key(app, "key-1"));
  const auto tray = app.add_tray(tray_spec("tray", "Nuvelo Desktop"));
  const auto counters = std::make_shared<UploadCounters>();
  app.manage(counters);
  const auto doc = [&](const char* name) {
    write_text(home.path() / name, name);
    return (home.path() / name).string();
  };
  service.on("POST", "/api/v1/documents", [](const testing::RecordedRequest& r) {
    // A number out of any range in the answer to a refused document.
    if (r.body.find("filename=\"hostile.pdf\"") != std::string::npos) {
      return FakeAnswer::json(400, R"({"error":"rejected","limit":1e400})");
    }
    return FakeAnswer::json(201, "{}");
  });
  auto [tx, rx] = make_channel<std::string>();
  start_uploader(app, std::move(rx), tx);

  tx.send(doc("hostile.pdf"));
  ASSERT_TRUE(wait_for_lines(home, "upload_failed", 1));
  app.arm();
  tx.send(doc("throws.pdf"));
  tx.send(doc("good.pdf"));
  ASSERT_TRUE(wait_for_lines(home, "uploaded", 1));
  // The turn ends a little after its line: the notification, the counters and the tray come next.
  for (const auto until = steady_clock::now() + 10s;
       (counters->uploaded_count != 1 || counters->uploading) && steady_clock::now() < until;) {
    std::this_thread::sleep_for(2ms);
  }
  app.join_tasks();

  EXPECT_EQ(lines_of(home, "uploaded")[0]["file"], (home.path() / "good.pdf").string());
  EXPECT_EQ(events_of(home, home.path() / "throws.pdf"), std::vector<std::string>{"upload_failed"});
  EXPECT_EQ(lines_of(home, "upload_failed").back(), (json{{"event", "upload_failed"},
                                                          {"file", (home.path() / "throws.pdf").string()},
                                                          {"error", "injected fault"},
                                                          {"permanent", false}}));
  const auto notes = app.notifications();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].title, "Nuvelo \u2014 שגיאה");
  EXPECT_TRUE(notes[0].body.starts_with("העלאת “hostile.pdf” נכשלה")) << notes[0].body;
  EXPECT_EQ(notes[1],
            (testing::Notification{"Nuvelo \u2014 שגיאה", "העלאת “throws.pdf” נכשלה: injected fault"}));
  EXPECT_EQ(counters->failed_count, 2u);
  EXPECT_EQ(counters->uploaded_count, 1u);
  EXPECT_FALSE(counters->uploading);
  EXPECT_EQ(tray->tooltip(), "Nuvelo \u2014 1 עלו \u00B7 2 נכשלו");
}

// A fault once the digest is known: the failure line names the digest, as every upload_failed line does then.
TEST(UploaderFaults, AFaultAfterTheDigestNamesItInTheFailureLine) {
  TempHome home;
  FakeService service;
  FaultyApp app{ManualTime{}};
  AppConfig config = default_settings();
  config.api_base = service.base_url();
  ASSERT_TRUE(save_app_config(app, config));
  ASSERT_TRUE(write_api_key(app, "key-1"));
  const fs::path doc = home.path() / "a.pdf";
  write_text(doc, "%PDF-1.4 receipt");
  const std::string sha = sha256_file(doc)->sha256;
  service.on("POST", "/api/v1/documents", [&](const testing::RecordedRequest&) {
    app.arm();  // the retry line that follows this answer meets the fault
    return FakeAnswer::json(503, "");
  });
  auto [tx, rx] = make_channel<std::string>();
  start_uploader(app, std::move(rx), tx);
  tx.send(doc.string());
  ASSERT_TRUE(testing::advance_until(app.clock(), [&] { return !lines_of(home, "upload_failed").empty(); }, 10min));
  app.join_tasks();

  EXPECT_EQ(activity(home), (std::vector<json>{{{"event", "upload_failed"},
                                                {"file", doc.string()},
                                                {"error", "injected fault"},
                                                {"permanent", false},
                                                {"sha256", sha}}}));
  EXPECT_EQ(app.notifications(),
            (std::vector<testing::Notification>{{"Nuvelo \u2014 שגיאה", "העלאת “a.pdf” נכשלה: injected fault"}}));
}

// A writer that pauses needs checks in real time: here the app's 1.5 s reading interval is 150 ms and its
// 120 s stability deadline 12 s.
class UploaderSlowWriter : public UploaderTask {
 protected:
  UploaderSlowWriter() : UploaderTask(10) {}
};

TEST_F(UploaderSlowWriter, FileWrittenWithPausesIsUploadedOnceWhole) {
  service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
  start();
  const fs::path p = home.path() / "docs" / "scan.pdf";
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  OpenWatch opens(p);
  std::string whole;
  for (int i = 0; i < 5; ++i) {
    // The writer keeps the file open and pauses until the uploader has looked at it twice.
    if (i > 0) {
      EXPECT_TRUE(opens.wait_for_opens(2)) << "pause " << i;
    }
    const std::string chunk(1024, static_cast<char>('a' + i));
    ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), 1024);
    whole += chunk;
    queue.send(p.string());  // as the watcher does after each change
  }
  ::close(fd);
  ASSERT_TRUE(wait_for_any_lines(home, {"uploaded", "skipped_duplicate"}, 5));
  app.join_tasks();

  const auto uploads = service.requests("POST", "/api/v1/documents");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploaded_bytes(uploads[0]), whole);
  EXPECT_EQ(lines_of(home, "skipped_duplicate").size(), 4u);
}

// A path ready in the queue and a due health check: which goes first is the test's choice, so each order is
// seen, and the same run replays the same way.
TEST_F(UploaderTask, QueuedPathAndDueTickInEitherOrder) {
  for (const bool queue_first : {true, false}) {
    SCOPED_TRACE(queue_first ? "queue first" : "tick first");
    TempHome case_home;
    RecordingApp case_app{ManualTime{}};
    AppConfig config = default_settings();
    config.api_base = service.base_url();
    ASSERT_TRUE(save_app_config(case_app, config));
    ASSERT_TRUE(write_api_key(case_app, "key-1"));
    service.on("POST", "/api/v1/documents", FakeAnswer::dropped());
    service.on("GET", "/api/v1/health", FakeAnswer{.status = 204});
    auto [tx, rx] = make_channel<std::string>();
    const auto& clock = case_app.clock();
    const Instant begin = clock.now();
    start_uploader(case_app, std::move(rx), tx, UploaderOptions{.queue_first = [queue_first] { return queue_first; }});
    const auto file = [&](const char* name) {
      const fs::path p = case_home.path() / name;
      write_text(p, name);
      return p.string();
    };

    // Past its first tick (at the start), a finds the service down and waits for the next, at the minute.
    ASSERT_TRUE(clock.await_waiting(1));
    tx.send(file("a.pdf"));
    ASSERT_TRUE(testing::advance_until(clock, [&] { return !lines_of(case_home, "offline_deferred").empty(); }, 1min));
    service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
    // c holds the uploader in its stability reading while b joins the queue and the minute passes: once c is
    // done, b and the tick are both ready.
    tx.send(file("c.pdf"));
    ASSERT_TRUE(clock.await_next_deadline(clock.now() + 1500ms));
    tx.send(file("b.pdf"));
    clock.advance(begin + 1min - clock.now());
    ASSERT_TRUE(testing::advance_until(clock, [&] { return lines_of(case_home, "uploaded").size() >= 3; }, 5min));
    case_app.join_tasks();

    std::vector<std::string> seen;
    for (const auto& line : activity(case_home)) {
      if (line["event"] == "uploaded") seen.push_back(fs::path(line["file"].get<std::string>()).filename());
      if (line["event"] == "back_online") seen.push_back("back_online");
    }
    EXPECT_EQ(seen, (queue_first ? std::vector<std::string>{"c.pdf", "b.pdf", "back_online", "a.pdf"}
                                 : std::vector<std::string>{"c.pdf", "back_online", "b.pdf", "a.pdf"}));
  }
}

TEST_F(UploaderTask, FailedPathIsHeldBackForAMinute) {
  erase_api_key(app);
  service.on("POST", "/api/v1/documents", FakeAnswer::json(201, "{}"));
  start();
  const auto p = document("p.pdf", "content");
  const auto q = document("q.pdf", "other");
  const auto& clock = app.clock();
  // A path that cannot be read leaves a line at once: once it shows, every path sent before it was handled.
  size_t marks = 0;
  const auto handled = [&] {
    queue.send((home.path() / "missing.pdf").string());
    ++marks;
    return wait_for_lines(home, "read_error", marks);
  };

  queue.send(p.string());
  ASSERT_TRUE(run_until([&] { return has_lines("no_api_key", 1); }));
  const Instant failed_at = clock.now();
  queue.send(p.string());  // 0 s after its failure: dropped without a trace
  queue.send(q.string());
  // The line is written during the upload, the count taken once it has ended.
  ASSERT_TRUE(run_until([&] { return has_lines("no_api_key", 2) && counters->failed_count == 2; }));
  auto lines = lines_of(home, "no_api_key");
  EXPECT_EQ(lines[1]["file"], q.string());
  EXPECT_EQ(counters->failed_count, 2u);

  ASSERT_TRUE(testing::advance_by(clock, failed_at + 59s - clock.now()));
  queue.send(p.string());  // 59 s: still inside the minute
  ASSERT_TRUE(handled());
  EXPECT_EQ(lines_of(home, "no_api_key").size(), 2u);

  ASSERT_TRUE(testing::advance_by(clock, 1s));  // 60 s: the minute is over
  ASSERT_TRUE(write_api_key(app, "key-1"));
  queue.send(p.string());
  ASSERT_TRUE(run_until([&] { return has_lines("uploaded", 1); }));
  EXPECT_EQ(lines_of(home, "no_api_key").size(), 2u);
  EXPECT_EQ(lines_of(home, "uploaded")[0]["file"], p.string());

  // After its success the gate no longer applies: at once it is looked at again (and skipped as uploaded, which
  // counts as nothing sent).
  queue.send(p.string());
  ASSERT_TRUE(run_until([&] { return has_lines("skipped_duplicate", 1) && !counters->uploading; }));
  app.join_tasks();
  EXPECT_EQ(counters->uploaded_count, 1u);
  EXPECT_EQ(counters->failed_count, 3u);  // p, q and the unreadable mark
  EXPECT_EQ(tray->tooltip(), "Nuvelo \u2014 1 עלו \u00B7 3 נכשלו");
}

}  // namespace
}  // namespace nuvelo
