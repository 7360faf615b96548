// A drop of 20 new documents into the watched folder with an archive's upload record (40,000 entries) and
// with an empty one: the time from the first new document saved to the service holding the last upload
// request. The uploader and watcher tasks run as the setup hook starts them, on the real clock, with real
// files, inotify events and the fake service on 127.0.0.1 as the service; every new document's outcome is
// recorded (a save of the whole record each). Target: the full record costs at most 2x the empty one. The
// two are run in turns, so that the machine's load falls on both alike; the 2 s of the watcher's debounce
// are in both.
// Usage: bench_record_drop [entries, default 40000] [documents, default 20] [rounds, default 3]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "archive_record.h"
#include "bench_util.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "fake_service.h"
#include "recording_app.h"
#include "state/upload_state.h"
#include "temp_home.h"
#include "uploader_app.h"
#include "uploader/uploader_task.h"
#include "watcher/folder_watcher.h"

namespace {

using namespace nuvelo;
using namespace std::chrono;
using namespace std::chrono_literals;

// Seconds from the first new document saved to the service holding all of their requests; none when that did
// not happen within the limit.
std::optional<double> drop(int entries, int documents, int round, seconds limit) {
  testing::TempHome home;
  testing::RecordingApp app;  // the real clock
  testing::FakeService service;
  service.set_body_record_limit(1024);
  service.on("POST", "/api/v1/documents", testing::FakeAnswer::json(201, R"({"results":[{"status":"created"}]})"));
  const fs::path folder = home.path() / "Documents" / "receipts";
  fs::create_directories(folder);
  AppConfig config = default_settings();
  config.api_base = service.base_url();
  config.watch_folders = {folder.string()};
  config.autostart = false;
  if (!save_app_config(app, config) || !write_api_key(app, "bench-key")) return std::nullopt;
  if (entries > 0) save_upload_state(app, bench::archive_record(entries));
  // Written at the last run, long before this start: a file changed within the last 100 ms is read again at
  // every use, and that is not the case measured here.
  std::this_thread::sleep_for(200ms);

  auto [upload_tx, upload_rx] = make_channel<std::string>();
  auto [restart_tx, restart_rx] = make_channel<std::monostate>();
  start_uploader(app, std::move(upload_rx), upload_tx);
  app.spawn([&app, tx = upload_tx, rx = std::make_shared<Receiver<std::monostate>>(std::move(restart_rx))](
                std::stop_token stop) { run_folder_watcher(app, tx, std::move(*rx), stop); });
  std::optional<double> result;
  if (bench::wait_until([&] { return bench::count_lines(home.logs() / "uploads.log", "watcher_started") >= 1; }, 60s)) {
    const auto saved = steady_clock::now();
    for (int i = 0; i < documents; ++i)
      testing::write_text(folder / ("new-" + std::to_string(i) + ".pdf"),
                          "%PDF-1.4\nnew receipt " + std::to_string(round) + "-" + std::to_string(i));
    const auto all_sent = [&] {
      return service.requests("POST", "/api/v1/documents").size() >= static_cast<size_t>(documents);
    };
    if (bench::wait_until(all_sent, limit)) result = bench::seconds_since(saved);
  }
  app.join_tasks();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 40000;
  const int documents = argc > 2 ? std::atoi(argv[2]) : 20;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
  std::vector<double> full, empty;
  for (int round = 0; round < rounds; ++round) {
    const auto e = drop(0, documents, round, 600s);
    const auto f = drop(entries, documents, round, 600s);
    if (!e || !f) {
      std::printf("a drop did not reach the service within 600 s\n");
      return 1;
    }
    empty.push_back(*e);
    full.push_back(*f);
  }
  std::printf("%d new documents dropped into the watched folder, until the service has them (median of %d)\n",
              documents, rounds);
  std::printf("  empty record:               %8.2f s\n", bench::median(empty));
  std::printf("  record of %d entries:    %8.2f s\n", entries, bench::median(full));
  std::printf("  ratio:                      %8.2f   (target: at most 2)\n", bench::median(full) / bench::median(empty));
  return 0;
}
