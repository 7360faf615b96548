// CPU per document, sleeps excluded: 1,000 documents that are already recorded as uploaded go through
// upload_document with a record of 20,000 entries, on a clock a million times faster than real time. Prints the
// CPU time per document and the share of it spent reading state.json; also what one save of that record costs
// (every recorded outcome rewrites the whole file). The peer: sha256sum over the same 1,000 files.
// Usage: bench_upload_cpu [documents, default 1000] [records, default 20000]
#include <cstdio>

#include "base/digest.h"
#include "bench_util.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "recording_app.h"
#include "state/upload_state.h"
#include "temp_home.h"
#include "uploader/upload_worker.h"

int main(int argc, char** argv) {
  using namespace nuvelo;
  const int documents = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int records = argc > 2 ? std::atoi(argv[2]) : 20000;
  testing::TempHome home;
  testing::RecordingApp app(1e6);
  if (!write_api_key(app, "bench-key")) return 1;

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
  auto client = HttpClient::create(std::chrono::seconds(300));
  if (!client) return 1;

  // Each document's call is followed by one reading of the record alone; interleaved, both see the same machine
  // (a loaded one slows both alike), so the share stays meaningful.
  double upload_cpu = 0, load_cpu = 0;
  size_t loaded = 0;
  int done = 0;
  for (const auto& p : paths) {
    const double t0 = bench::process_cpu_seconds();
    done += upload_document(app, *client, p) == UploadOutcome::Done;
    const double t1 = bench::process_cpu_seconds();
    loaded += load_upload_state(app).files.size();
    const double t2 = bench::process_cpu_seconds();
    upload_cpu += t1 - t0;
    load_cpu += t2 - t1;
  }
  const double per_document = upload_cpu / documents;
  const double per_load = load_cpu / documents;

  const int saves = std::max(1, documents / 10);
  const double cpu = bench::process_cpu_seconds();
  for (int i = 0; i < saves; ++i) save_upload_state(app, state);
  const double per_save = (bench::process_cpu_seconds() - cpu) / saves;

  std::string list;
  for (const auto& p : paths) list += " '" + p.string() + "'";
  const auto peer = bench::run_peer("sha256sum" + list);

  std::printf("%d recorded documents, record of %zu entries (%d skipped as uploaded, %zu entries read each time)\n",
              documents, state.files.size(), done, loaded / static_cast<size_t>(std::max(1, documents)));
  std::printf("  upload_document:        %8.1f us CPU per document\n", per_document * 1e6);
  std::printf("  reading state.json:     %8.1f us per document = %.0f%% of it\n", per_load * 1e6,
              100.0 * per_load / per_document);
  std::printf("  writing state.json:     %8.1f us per recorded outcome (a skipped document writes nothing)\n",
              per_save * 1e6);
  std::printf("  sha256sum (peer):       %8.1f us wall per document\n", peer.wall_seconds / documents * 1e6);
  return done == documents ? 0 : 1;
}
