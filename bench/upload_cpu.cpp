// CPU per document, sleeps excluded, with a record of 20,000 entries kept between documents as the uploader task
// keeps it, on a clock a million times faster than real time.
// The headline: 20 new documents uploaded to the fake service on 127.0.0.1, each recorded (state.json written
// whole) and logged: the CPU time per upload on the uploading thread, and the wall time (target: under 2 ms of
// CPU). Then 1,000 documents that are already recorded as uploaded: the CPU time per skipped document; what
// one reading of state.json costs (each document paid it when the record was read afresh for every one); the
// one save of the refreshed times that ends the batch; and what one save of that record costs. The peer:
// sha256sum over the same 1,000 files.
// Usage: bench_upload_cpu [recorded documents, default 1000] [records, default 20000] [uploads, default 20]
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/digest.h"
#include "bench_util.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "fake_service.h"
#include "recording_app.h"
#include "state/upload_state.h"
#include "temp_home.h"
#include "uploader_app.h"
#include "uploader/upload_worker.h"

int main(int argc, char** argv) {
  using namespace nuvelo;
  const int documents = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int records = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int uploads = argc > 3 ? std::atoi(argv[3]) : 20;
  testing::TempHome home;
  testing::RecordingApp app(1e6);
  testing::FakeService service;
  service.set_body_record_limit(0);
  // No document id: no follow-up runs beside the uploads.
  service.on("POST", "/api/v1/documents", testing::FakeAnswer::json(201, R"({"results":[{"status":"created"}]})"));
  AppConfig config = default_settings();
  config.api_base = service.base_url();
  if (!save_app_config(app, config) || !write_api_key(app, "bench-key")) return 1;

  std::vector<fs::path> paths;
  UploadState state;
  std::mt19937_64 random(7);
  for (int i = 0; i < documents; ++i) {
    const auto p = home.path() / "docs" / ("receipt-" + std::to_string(i) + ".pdf");
    std::string content(4096, '\0');
    for (auto& c : content) c = static_cast<char>(random());
    testing::write_text(p, content);
    state.files[sha256_file(p)->sha256] = FileRecord{p.string(), "uploaded", "d" + std::to_string(i), "2026-01-01T00:00:00+00:00"};
    paths.push_back(p);
  }
  for (int i = documents; i < records; ++i) {
    char digest[65];
    std::snprintf(digest, sizeof digest, "%064x", i);
    state.files[digest] = FileRecord{"/home/u/Documents/old-" + std::to_string(i) + ".pdf", i % 7 ? "uploaded" : "failed",
                                     std::nullopt, "2026-01-01T00:00:00.123+00:00"};
  }
  save_upload_state(app, state);
  // The record was written long before, as at any start: a file changed within the last 100 ms is read again
  // at every use, and that is not the case measured here.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto client = HttpClient::create(std::chrono::seconds(300));
  if (!client) return 1;

  // New documents, each taken at once (saved a minute before), sent and recorded.
  std::vector<fs::path> fresh;
  for (int i = 0; i < uploads; ++i) {
    const auto p = home.path() / "new" / ("scan-" + std::to_string(i) + ".pdf");
    std::string content(4096, '\0');
    for (auto& c : content) c = static_cast<char>(random());
    testing::write_text(p, content);
    const timespec a_minute_ago{::time(nullptr) - 60, 0};
    const timespec times[2] = {a_minute_ago, a_minute_ago};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    fresh.push_back(p);
  }
  UploadRecord record(app);
  int sent = 0;
  const auto upload_start = std::chrono::steady_clock::now();
  const double upload_thread_cpu = bench::thread_cpu_seconds();
  for (const auto& p : fresh) sent += upload_document(app, *client, record, p) == UploadOutcome::Done;
  const double per_upload_cpu = (bench::thread_cpu_seconds() - upload_thread_cpu) / uploads;
  const double per_upload_wall = bench::seconds_since(upload_start) / uploads;
  const size_t recorded_after_uploads = load_upload_state(app).files.size();

  int done = 0;
  const double t0 = bench::process_cpu_seconds();
  for (const auto& p : paths) done += upload_document(app, *client, record, p) == UploadOutcome::Skipped;
  const double upload_cpu = bench::process_cpu_seconds() - t0;
  const double flush_start = bench::process_cpu_seconds();
  record.flush();  // the refreshed times, saved once when the queue runs dry
  const double flush_cpu = bench::process_cpu_seconds() - flush_start;
  const double per_document = upload_cpu / documents;

  // What each document cost when the record was read afresh for every one: one reading of state.json.
  const int loads = 10;
  size_t loaded = 0;
  const double load_start = bench::process_cpu_seconds();
  for (int i = 0; i < loads; ++i) loaded += load_upload_state(app).files.size();
  const double per_load = (bench::process_cpu_seconds() - load_start) / loads;

  const int saves = std::clamp(documents / 10, 1, 10);
  const double cpu = bench::process_cpu_seconds();
  for (int i = 0; i < saves; ++i) save_upload_state(app, state);
  const double per_save = (bench::process_cpu_seconds() - cpu) / saves;

  std::string list;
  for (const auto& p : paths) list += " '" + p.string() + "'";
  const auto peer = bench::run_peer("sha256sum" + list);

  std::printf("%d new documents uploaded with a record of %d entries (%d sent and recorded, %zu entries after):\n",
              uploads, records, sent, recorded_after_uploads);
  constexpr double kTargetCpu = 2e-3;  // per upload
  std::printf("  upload_document:        %8.2f ms CPU per upload, %.2f ms wall: %s\n", per_upload_cpu * 1e3,
              per_upload_wall * 1e3,
              per_upload_cpu < kTargetCpu ? "within the target (under 2 ms of CPU)"
                                          : "MISSES the target (under 2 ms of CPU)");
  std::printf(
      "%d recorded documents, record of %zu entries (%d skipped as uploaded, %zu entries in the file)\n",
      documents, state.files.size(), done, loaded / loads);
  std::printf("  upload_document:        %8.1f us CPU per skipped document\n", per_document * 1e6);
  std::printf("    with the batch's save:%8.1f us CPU per document\n",
              (upload_cpu + flush_cpu) / documents * 1e6);
  std::printf("  reading state.json:     %8.1f us once (before: once per document)\n", per_load * 1e6);
  std::printf("  saving refreshed times: %8.1f us once per batch of skipped documents\n", flush_cpu * 1e6);
  std::printf("  writing state.json:     %8.1f us per recorded outcome\n", per_save * 1e6);
  std::printf("  sha256sum (peer):       %8.1f us wall per document\n", peer.wall_seconds / documents * 1e6);
  return done == documents && sent == uploads ? 0 : 1;
}
