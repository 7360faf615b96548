// Follow-ups of a first scan: N documents go through upload_document one after another (the uploader task's
// way, its record kept between documents) to the fake service, which answers each with a new document id; each
// follow-up then asks three times (8, 20 and 40 s, on a clock ten times faster than real time) and announces the
// amount at the third answer. Runs 100 and 1,000 documents (or the counts given) and prints for each: the wall
// time per upload while the follow-ups run beside the uploads, the CPU time per document of the whole run
// (uploads and all follow-ups, until the last announcement), and the most threads the process held, sampled
// every millisecond (the fake service's own threads included; the count before the uploads is shown beside).
// Target: 1,000 documents cost per document at most 1.5 times what 100 do, and the process stays under 64
// threads.
// Usage: bench_follow_ups [documents ...]
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "fake_service.h"
#include "recording_app.h"
#include "state/upload_state.h"
#include "temp_home.h"
#include "uploader_app.h"
#include "uploader/upload_worker.h"

namespace {

using namespace nuvelo;
using namespace std::chrono_literals;

size_t thread_count() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

struct Figures {
  double upload_wall = 0;  // per document
  double cpu = 0;          // per document, uploads and follow-ups
  double whole_wall = 0;   // until the last announcement
  size_t threads_before = 0;
  size_t peak_threads = 0;
  size_t announced = 0;
};

Figures run(int documents) {
  Figures f;
  testing::TempHome home;
  testing::FakeService service;
  service.set_body_record_limit(0);
  std::atomic<int> created = 0;
  service.on("POST", "/api/v1/documents", [&](const testing::RecordedRequest&) {
    return testing::FakeAnswer::json(
        201, R"({"results":[{"status":"created","documentId":"doc-)" + std::to_string(created++) + R"("}]})");
  });
  for (int i = 0; i < documents; ++i) {
    service.on("GET", "/api/v1/documents/doc-" + std::to_string(i),
               std::vector<testing::FakeAnswer>{
                   testing::FakeAnswer::json(200, R"({"status":"processing"})"),
                   testing::FakeAnswer::json(200, R"({"status":"processing"})"),
                   testing::FakeAnswer::json(200, R"({"data":{"totalAmount":12.5,"supplierName":"Acme"}})")});
  }
  testing::RecordingApp app(10);
  AppConfig config = default_settings();
  config.api_base = service.base_url();
  if (!save_app_config(app, config) || !write_api_key(app, "bench-key")) return f;

  std::vector<fs::path> paths;
  const auto an_hour_ago = std::chrono::system_clock::now() - 1h;
  for (int i = 0; i < documents; ++i) {
    const auto p = home.path() / "docs" / ("receipt-" + std::to_string(i) + ".pdf");
    testing::write_text(p, "%PDF-1.4 receipt " + std::to_string(i) + std::string(4096, 'x'));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(an_hour_ago.time_since_epoch()).count();
    const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const timespec times[2] = {t, t};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    paths.push_back(p);
  }
  auto client = HttpClient::create(300s);
  if (!client) return f;

  f.threads_before = thread_count();
  std::atomic<size_t> peak = f.threads_before;
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      peak = std::max(peak.load(), thread_count());
      std::this_thread::sleep_for(1ms);
    }
  });

  UploadRecord record(app);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = bench::process_cpu_seconds();
  for (const auto& p : paths) upload_document(app, *client, record, p);
  f.upload_wall = bench::seconds_since(start) / documents;
  const auto announced = [&] {
    size_t n = 0;
    for (const auto& note : app.notifications()) n += note.body.find("₪12.5 · Acme") != std::string::npos;
    return n;
  };
  const auto give_up = std::chrono::steady_clock::now() + 10min;
  while (announced() < static_cast<size_t>(documents) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  f.cpu = (bench::process_cpu_seconds() - cpu_start) / documents;
  f.whole_wall = bench::seconds_since(start);
  f.announced = announced();
  sampler.request_stop();
  sampler.join();
  f.peak_threads = peak;
  app.join_tasks();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {100, 1000};

  std::printf("%9s %16s %16s %12s %16s %12s\n", "documents", "upload wall/doc", "CPU/doc (all)", "whole run",
              "threads (before)", "announced");
  std::vector<Figures> all;
  for (const int n : counts) {
    const Figures f = run(n);
    all.push_back(f);
    std::printf("%9d %13.2f ms %13.2f ms %10.1f s %9zu (%3zu) %12zu\n", n, f.upload_wall * 1e3, f.cpu * 1e3,
                f.whole_wall, f.peak_threads, f.threads_before, f.announced);
  }
  if (all.size() >= 2 && all.front().upload_wall > 0 && all.front().cpu > 0) {
    std::printf("%d vs %d documents, per document: upload wall %.2fx, CPU %.2fx (target: at most 1.5x); most "
                "threads %zu (target: under 64)\n",
                counts.back(), counts.front(), all.back().upload_wall / all.front().upload_wall,
                all.back().cpu / all.front().cpu, std::ranges::max(all, {}, &Figures::peak_threads).peak_threads);
  }
  return 0;
}
