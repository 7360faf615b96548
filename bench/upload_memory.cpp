// Memory while uploading: one large document through upload_document to the fake service on 127.0.0.1. The
// file is streamed, so the process's peak resident size grows by less than 4 MiB whatever the file's size.
// The peer: curl streaming the same file as a multipart form to the same service (its own peak resident size).
// Usage: bench_upload_memory [MiB, default 1024]
#include <cstdio>

#include "bench_util.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "fake_service.h"
#include "recording_app.h"
#include "temp_home.h"
#include "uploader_app.h"
#include "uploader/upload_worker.h"

int main(int argc, char** argv) {
  using namespace nuvelo;
  const std::uint64_t mib = bench::size_mib(argc, argv, 1024);
  testing::TempHome home;
  const auto file = home.path() / "big.pdf";
  bench::make_file(file, mib);

  testing::FakeService service;
  service.set_body_record_limit(0);  // count the bytes, keep none
  service.on("POST", "/api/v1/documents", testing::FakeAnswer::json(201, R"({"results":[{"status":"created"}]})"));
  testing::RecordingApp app(1000);
  AppConfig config = default_settings();
  config.api_base = service.base_url();
  if (!save_app_config(app, config) || !write_api_key(app, "bench-key")) return 1;
  auto client = HttpClient::create(std::chrono::seconds(300));
  if (!client) return 1;
  // One small upload first, so that threads, buffers and the connection exist before the measurement.
  testing::write_text(home.path() / "small.pdf", "warm-up");
  upload_document(app, *client, home.path() / "small.pdf");

  // The peak is reset first and the starting point read after it, from the same counter the peak is read from:
  // the growth cannot come out below zero.
  const bool peak_reset = bench::reset_peak_rss();
  const long before = bench::status_kib(peak_reset ? "VmHWM" : "VmRSS");
  const auto start = std::chrono::steady_clock::now();
  const UploadOutcome outcome = upload_document(app, *client, file);
  const double wall = bench::seconds_since(start);
  const long peak = bench::status_kib("VmHWM");
  const auto sent = service.requests().back();

  const auto peer = bench::run_peer("curl -s -o /dev/null -H 'Expect:' -F 'files=@" + file.string() + "' " +
                                    service.base_url() + "/api/v1/documents");

  std::printf("upload of %llu MiB to the fake service: %s, %llu bytes received, %.2f s\n",
              static_cast<unsigned long long>(mib), outcome == UploadOutcome::Done ? "done" : "NOT done",
              static_cast<unsigned long long>(sent.body_size), wall);
  if (!peak_reset) std::printf("  (could not reset the peak resident size: the figure below includes the set-up)\n");
  std::printf("  upload_document: peak resident size grew by %.2f MiB (from %.1f MiB); target < 4 MiB: %s\n",
              static_cast<double>(peak - before) / 1024.0, static_cast<double>(before) / 1024.0,
              peak - before < 4 * 1024 ? "met" : "NOT met");
  std::printf("  curl -F (peer):  peak resident size %.1f MiB in all, %.2f s\n",
              static_cast<double>(peer.max_rss_kib) / 1024.0, peer.wall_seconds);
  return outcome == UploadOutcome::Done ? 0 : 1;
}
