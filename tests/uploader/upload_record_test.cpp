// The upload record as the running uploader keeps it: outside edits of state.json are seen by the next
// document, a file that cannot be read is kept aside before it is overwritten, and kept files keep their
// records alive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/digest.h"
#include "base/time.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "activity_lines.h"
#include "fake_service.h"
#include "record_files.h"
#include "recording_app.h"
#include "state/upload_state.h"
#include "temp_home.h"
#include "uploader_app.h"
#include "uploader/uploader_task.h"

namespace nuvelo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnswer;
using testing::lines_of;
using testing::FakeService;
using testing::read_text;
using testing::RecordingApp;
using testing::StateOpenings;
using testing::StateWrites;
using testing::TempHome;
using testing::write_text;

// Waits (real time) until `done` holds; false on time-out.
template <class F>
bool wait_until(F&& done, milliseconds timeout = 10s) {
  const auto until = steady_clock::now() + timeout;
  while (!done()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Document {
  fs::path path;
  std::string sha;
};

class UploadRecordInUse : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig config = default_settings();
    config.api_base = service.base_url();
    ASSERT_TRUE(save_app_config(app, config));
    ASSERT_TRUE(write_api_key(app, "key-1"));
    service.on("POST", "/api/v1/documents", FakeAnswer::json(201, R"({"results":[{"documentId":"new"}]})"));
  }

  Document document(std::string name) {
    Document d{home.path() / "docs" / name, {}};
    write_text(d.path, "content of " + name);
    d.sha = sha256_file(d.path)->sha256;
    return d;
  }

  // Records every document as uploaded `age` ago, in the file.
  void record_uploaded(const std::vector<Document>& docs, Duration age) {
    UploadState state;
    for (const auto& d : docs)
      state.files[d.sha] =
          FileRecord{d.path.string(), "uploaded", "old", rfc3339_utc(system_clock::now() - age)};
    save_upload_state(app, state);
  }

  // Starts an uploader on `on`, with `first` already queued.
  Sender<std::string> start(RecordingApp& on, const std::vector<Document>& first = {}) {
    auto [tx, rx] = make_channel<std::string>();
    for (const auto& d : first) tx.send(d.path.string());
    start_uploader(on, std::move(rx), tx);
    return tx;
  }

  size_t uploads() const { return service.requests("POST", "/api/v1/documents").size(); }
  fs::path state_path() const { return home.support() / "state.json"; }
  // The damaged records kept aside, whatever their names.
  std::vector<fs::path> damaged_files() const {
    std::vector<fs::path> out;
    for (const auto& f : fs::directory_iterator(home.support()))
      if (f.path().filename().string().starts_with("state.json.damaged")) out.push_back(f.path());
    return out;
  }

  TempHome home;
  FakeService service;
  RecordingApp app{1000};
};

TEST_F(UploadRecordInUse, OutsideEditsAreSeenByTheNextDocument) {
  const auto a = document("a.pdf"), b = document("b.pdf"), c = document("c.pdf");
  record_uploaded({a, b, c}, days(1));
  const std::string recorded_ts = load_upload_state(app).files.at(a.sha).ts;
  // The uploader is done with the file once a's refreshed time is saved (the queue has run dry).
  const auto a_saved = [&] {
    const UploadState state = load_upload_state(app);
    return state.files.contains(a.sha) && state.files.at(a.sha).ts != recorded_ts;
  };
  auto queue = start(app, {a});
  ASSERT_TRUE(wait_until([&] { return lines_of(home, "skipped_duplicate").size() == 1 && a_saved(); }));

  // b's record removed by hand: b is uploaded.
  UploadState state = load_upload_state(app);
  state.files.erase(b.sha);
  write_text(state_path(), upload_state_text(state));
  queue.send(b.path.string());
  ASSERT_TRUE(wait_until([&] { return lines_of(home, "uploaded").size() == 1; }));
  EXPECT_EQ(lines_of(home, "uploaded")[0]["file"], b.path.string());

  // A file replaced whole by another program: c's record given as failed, a's removed. Both go up.
  state = load_upload_state(app);
  state.files.at(c.sha).status = "failed";
  state.files.erase(a.sha);
  const fs::path replacement = home.path() / "state.json.new";
  write_text(replacement, upload_state_text(state));
  fs::rename(replacement, state_path());
  queue.send(c.path.string());
  queue.send(a.path.string());
  ASSERT_TRUE(wait_until([&] { return lines_of(home, "uploaded").size() == 3; }));
  app.join_tasks();
  EXPECT_EQ(uploads(), 3u);
  EXPECT_EQ(lines_of(home, "skipped_duplicate").size(), 1u);
  const UploadState after = load_upload_state(app);
  ASSERT_EQ(after.files.size(), 3u);
  for (const auto& d : {a, b, c}) {
    EXPECT_EQ(after.files.at(d.sha).status, "uploaded");
    EXPECT_EQ(after.files.at(d.sha).document_id, "new");
  }
}

TEST_F(UploadRecordInUse, EveryDamagedRecordIsKeptAsideBeforeItIsOverwritten) {
  const auto a = document("a.pdf");
  const std::string entry = "\"" + a.sha + "\": {\"path\": \"/a.pdf\", \"status\": \"uploaded\"";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"an entry without ts", "{\"files\": {" + entry + "}}}"},
      {"not JSON", "{\"files\": {" + entry + ", \"ts\": \"2026-01-01T00:00:00+00:00\"}"},
      {"not UTF-8", "{\"files\": {" + entry + ", \"ts\": \"2026-01-01T00:00:00+00:00\", \"x\": \"\xFF\"}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(home.logs() / "uploads.log");
    service.clear_requests();
    write_text(state_path(), c.text);
    RecordingApp run(1000);
    start(run, {a});
    // The record loads empty, as before: the document goes up again, and the new record holds it alone.
    ASSERT_TRUE(wait_until([&] { return lines_of(home, "uploaded").size() == 1; }));
    run.join_tasks();
    EXPECT_EQ(uploads(), 1u);
    const UploadState state = load_upload_state(app);
    ASSERT_EQ(state.files.size(), 1u);
    EXPECT_EQ(state.files.at(a.sha).document_id, "new");
  }
  // Each damaged file is still there, none overwritten by a later one.
  std::multiset<std::string> kept;
  for (const auto& f : damaged_files()) kept.insert(read_text(f));
  std::multiset<std::string> expected;
  for (const auto& c : cases) expected.insert(c.text);
  EXPECT_EQ(kept, expected);

  // A record that reads well is overwritten as always, and the damaged copies stay as they were.
  const auto b = document("b.pdf");
  RecordingApp run(1000);
  start(run, {b});
  ASSERT_TRUE(wait_until([&] { return lines_of(home, "uploaded").size() == 2; }));
  run.join_tasks();
  EXPECT_EQ(damaged_files().size(), std::size(cases));
  EXPECT_EQ(load_upload_state(app).files.size(), 2u);
}

TEST_F(UploadRecordInUse, ARecordThatCannotBeReplacedIsReportedOnce) {
  // state.json is a folder (with something in it): nothing can be saved over it.
  fs::create_directories(state_path() / "inside");
  const auto a = document("a.pdf"), b = document("b.pdf");
  ::testing::internal::CaptureStderr();
  auto queue = start(app, {a, b});
  ASSERT_TRUE(wait_until([&] { return lines_of(home, "uploaded").size() == 2; }));
  app.join_tasks();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto lines = lines_of(home, "record_write_error");
  ASSERT_EQ(lines.size(), 1u) << "two failed saves, one report";
  EXPECT_EQ(lines[0]["file"], state_path().string());
  EXPECT_TRUE(lines[0].contains("error"));
  EXPECT_NE(err.find(state_path().string()), std::string::npos) << err;
  EXPECT_TRUE(fs::is_directory(state_path() / "inside")) << "the folder is left as it was";
  EXPECT_TRUE(damaged_files().empty());
  // The user is told too, once: without the record every document would go up again at each start.
  std::vector<testing::Notification> errors;
  for (const auto& n : app.notifications())
    if (n.title == "Nuvelo — שגיאה") errors.push_back(n);
  ASSERT_EQ(errors.size(), 1u) << "two failed saves, one notification";
  EXPECT_NE(errors[0].body.find(state_path().string()), std::string::npos) << errors[0].body;

  // Once the folder is gone, the record is saved again, and a later failure is reported again.
  fs::remove_all(state_path());
  const auto c = document("c.pdf");
  RecordingApp later(1000);
  queue = start(later, {c});
  ASSERT_TRUE(wait_until([&] { return lines_of(home, "uploaded").size() == 3; }));
  later.join_tasks();
  EXPECT_EQ(load_upload_state(app).files.size(), 1u);
  EXPECT_EQ(lines_of(home, "record_write_error").size(), 1u);
}

TEST_F(UploadRecordInUse, ValidRecordNeverLeavesADamagedCopy) {
  const auto a = document("a.pdf");
  start(app, {a});
  ASSERT_TRUE(wait_until([&] { return lines_of(home, "uploaded").size() == 1; }));
  app.join_tasks();
  EXPECT_TRUE(damaged_files().empty());
}

TEST_F(UploadRecordInUse, KeptFilesAreSkippedAndTheirRecordsRefreshed) {
  std::vector<Document> kept;
  for (int i = 0; i < 20; ++i) kept.push_back(document("receipt-" + std::to_string(i) + ".pdf"));
  record_uploaded(kept, days(89));  // young enough to outlive the pruning at start
  StateWrites writes(home.support());

  // All twenty queued before the uploader starts, as the watcher's scan does.
  start(app, kept);
  ASSERT_TRUE(wait_until([&] { return lines_of(home, "skipped_duplicate").size() == 20; }));
  const auto fresh = [&] {
    const UploadState state = load_upload_state(app);
    if (state.files.size() != kept.size()) return false;
    for (const auto& [digest, record] : state.files) {
      const auto ts = parse_rfc3339(record.ts);
      if (!ts || system_clock::now() - *ts > 1h) return false;
    }
    return true;
  };
  EXPECT_TRUE(wait_until(fresh)) << "the skips did not refresh their records";
  app.join_tasks();
  EXPECT_EQ(writes.count(), 1u) << "the refreshed times are saved together, once the queue is empty";
  EXPECT_EQ(uploads(), 0u);

  // Two days on (every record moved back two days), the next start prunes nothing that is still kept.
  UploadState state = load_upload_state(app);
  for (auto& [digest, record] : state.files) record.ts = rfc3339_utc(*parse_rfc3339(record.ts) - days(2));
  save_upload_state(app, state);
  RecordingApp later(1000);
  start(later, kept);
  ASSERT_TRUE(wait_until(
      [&] { return lines_of(home, "skipped_duplicate").size() + lines_of(home, "uploaded").size() == 40; }));
  later.join_tasks();
  EXPECT_EQ(uploads(), 0u) << "kept files were uploaded again";
  EXPECT_EQ(load_upload_state(app).files.size(), 20u);
}

TEST_F(UploadRecordInUse, OldRecordsOfFilesStillKeptOutliveThePruning) {
  // Watched: docs. Every record is older than any record may live.
  AppConfig config = load_app_config(app);
  config.watch_folders = {(home.path() / "docs").string()};
  ASSERT_TRUE(save_app_config(app, config));
  const auto kept = document("kept.pdf");
  const auto moved = document("moved.pdf");
  const auto changed = document("changed.pdf");
  const auto failed = document("failed.pdf");
  const auto linked = document("linked.pdf");
  Document outside{home.path() / "elsewhere" / "outside.pdf", {}};  // never in a watched folder
  write_text(outside.path, "outside");
  outside.sha = sha256_file(outside.path)->sha256;
  // A link in the watched folder to a file outside it: that file was never the folder's to keep.
  const fs::path private_file = home.path() / "elsewhere" / "private.pdf";
  write_text(private_file, "private");
  const Document link{home.path() / "docs" / "link.pdf", sha256_file(private_file)->sha256};
  UploadState state;
  const std::string old = rfc3339_utc(system_clock::now() - days(135));  // as 2026-08-01 is on 2026-12-14
  for (const Document* d : std::initializer_list<const Document*>{&kept, &moved, &changed, &link, &outside})
    state.files[d->sha] = FileRecord{d->path.string(), "uploaded", "old", old};
  state.files[failed.sha] = FileRecord{failed.path.string(), "failed", std::nullopt, old};
  state.files[linked.sha] = FileRecord{(home.path() / "docs" / "link-to-docs.pdf").string(), "uploaded", "old", old};
  save_upload_state(app, state);
  fs::remove(moved.path);
  write_text(changed.path, "another version");
  fs::remove(linked.path);
  fs::create_symlink(private_file, link.path);
  // A link inside the folder to a place inside it keeps what it leads to.
  write_text(home.path() / "docs" / "sub" / "linked.pdf", "content of linked.pdf");
  fs::create_symlink(home.path() / "docs" / "sub" / "linked.pdf", home.path() / "docs" / "link-to-docs.pdf");

  // The start's pruning runs before the watcher's scan would queue the kept file.
  auto queue = start(app, {kept});
  ASSERT_TRUE(wait_until([&] { return lines_of(home, "skipped_duplicate").size() + lines_of(home, "uploaded").size() == 1; }));
  app.join_tasks();
  EXPECT_EQ(uploads(), 0u) << "a kept receipt was sent again";
  const UploadState after = load_upload_state(app);
  EXPECT_TRUE(after.files.contains(kept.sha));
  EXPECT_TRUE(after.files.contains(linked.sha));
  for (const Document* gone : std::initializer_list<const Document*>{&moved, &changed, &link, &outside, &failed}) EXPECT_FALSE(after.files.contains(gone->sha)) << gone->path;
  EXPECT_EQ(after.files.size(), 2u);
  for (const auto& [digest, record] : after.files) {
    const auto ts = parse_rfc3339(record.ts);
    ASSERT_TRUE(ts);
    EXPECT_LT(system_clock::now() - *ts, 1h) << "a kept record starts a new life";
  }
}

TEST_F(UploadRecordInUse, ItsOwnSavesAreNotReadBack) {
  std::vector<Document> old;
  for (int i = 0; i < 50; ++i) old.push_back(document("old-" + std::to_string(i) + ".pdf"));
  record_uploaded(old, days(1));
  std::vector<Document> fresh;
  for (int i = 0; i < 6; ++i) fresh.push_back(document("new-" + std::to_string(i) + ".pdf"));
  StateOpenings openings(home.support());
  auto queue = start(app, fresh);
  ASSERT_TRUE(wait_until([&] { return lines_of(home, "uploaded").size() == fresh.size(); }));
  app.join_tasks();
  // One reading at start, and one more when the file was too young then to stand for itself.
  EXPECT_LE(openings.count(), 2u) << "state.json was read again after the uploader's own saves";
  EXPECT_EQ(load_upload_state(app).files.size(), old.size() + fresh.size());
}

}  // namespace
}  // namespace nuvelo
