// A start with a long-kept folder, as the user meets it: the uploader and watcher tasks as the setup hook
// starts them, on the real clock, with real files, real inotify events and the fake service as the service.
// The watched folder holds 1,000 documents saved a month ago, all recorded as uploaded in a record of 20,000
// entries; each start (and each settings save, whose restart signal makes the watcher scan again) queues all
// of them. Measures the time from saving a new PDF right after the watcher has started (its `watcher_started`
// line) to the service receiving that PDF's upload request, and how many times state.json was written
// meanwhile (the new PDF's record is one write; the kept documents' refreshed times go with it or follow in
// one more).
// With --program the same start is made by the real program (build/nuvelo-desktop --hidden, in the temporary
// HOME, under the session bus and display it is given; bench/restart.sh provides both): its start only, since
// a settings save needs the settings page.
// Usage: bench_restart_kept [--program] [documents, default 1000] [records, default 20000]
// [limit seconds per run, default 600]
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/digest.h"
#include "bench_util.h"
#include "child_process.h"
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

bool uploaded(const testing::FakeService& service, const std::string& name) {
  for (const auto& r : service.requests("POST", "/api/v1/documents"))
    if (r.body.find("filename=\"" + name + "\"") != std::string::npos) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool program = argc > 1 && std::string_view(argv[1]) == "--program";
  if (program) --argc, ++argv;
  const int documents = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int records = argc > 2 ? std::atoi(argv[2]) : 20000;
  const seconds limit(argc > 3 ? std::atoi(argv[3]) : 600);

  testing::TempHome home;
  testing::RecordingApp app;  // the real clock
  testing::FakeService service;
  service.set_body_record_limit(4096);
  service.on("POST", "/api/v1/documents",
             testing::FakeAnswer::json(201, R"({"results":[{"status":"created"}]})"));

  const fs::path folder = home.path() / "Documents" / "receipts";
  AppConfig config = default_settings();
  config.api_base = service.base_url();
  config.watch_folders = {folder.string()};
  config.autostart = false;
  if (!save_app_config(app, config) || !write_api_key(app, "bench-key")) return 1;

  // Documents of 64 KiB in 20 subfolders, saved a month ago and recorded then; the rest of the record is
  // older documents that are no longer in the folder.
  UploadState state;
  std::mt19937_64 random(11);
  const auto month_ago = system_clock::now() - days(30);
  const timespec old_time{system_clock::to_time_t(month_ago), 0};
  const timespec times[2] = {old_time, old_time};
  for (int i = 0; i < documents; ++i) {
    const fs::path p =
        folder / ("2026-" + std::to_string(i % 20)) / ("receipt-" + std::to_string(i) + ".pdf");
    std::string content(65536, '\0');
    for (auto& c : content) c = static_cast<char>(random());
    testing::write_text(p, "%PDF-1.4\n" + content);
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    state.files[sha256_file(p)->sha256] =
        FileRecord{p.string(), "uploaded", "d" + std::to_string(i), rfc3339_utc(month_ago)};
  }
  for (int i = documents; i < records; ++i) {
    char digest[65];
    std::snprintf(digest, sizeof digest, "%064x", i);
    state.files[digest] = FileRecord{"/home/u/Documents/old-" + std::to_string(i) + ".pdf",
                                     i % 7 ? "uploaded" : "failed", std::nullopt, rfc3339_utc(month_ago)};
  }
  save_upload_state(app, state);
  // The record was written at the last run, long before this start: a file changed within the last 100 ms is
  // read again at every use, and that is not the case measured here.
  std::this_thread::sleep_for(200ms);

  std::printf("%d documents in the watched folder, all recorded; record of %zu entries\n", documents,
              state.files.size());
  std::printf("%-22s %14s %18s %18s %14s\n", "run", "watching after", "new PDF uploaded", "kept ones skipped",
              "state writes");

  if (program) {
    const fs::path run_dir = home.path() / "run";
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all);
    const auto launched = steady_clock::now();
    testing::ChildProcess child(
        testing::ChildSpec{.argv = {NUVELO_BINARY_DIR "/nuvelo-desktop", "--hidden"},
                           .env_overrides = {{"HOME", home.path().string()},
                                             {"XDG_RUNTIME_DIR", run_dir.string()},
                                             {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                                             {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
                                             {"XDG_DATA_HOME", (home.path() / ".local/share").string()}},
                           .cwd = home.path(),
                           .output_folder = home.path() / "output"});
    int status = 1;
    if (!bench::wait_until([&] { return bench::count_lines(home.logs() / "uploads.log", "watcher_started") >= 1 || child.poll(); }, limit) ||
        bench::count_lines(home.logs() / "uploads.log", "watcher_started") == 0) {
      std::printf("the program's watcher did not start: %s\n", child.err().c_str());
    } else {
      const auto watching = steady_clock::now();
      testing::write_text(folder / "new-1.pdf", "%PDF-1.4\nnew receipt");
      const auto saved = steady_clock::now();
      if (bench::wait_until([&] { return uploaded(service, "new-1.pdf"); }, limit)) {
        const auto sent = steady_clock::now();
        std::printf("%-22s %12.2f s %16.2f s %18zu %14s\n", "start of the program",
                    duration<double>(watching - launched).count(), duration<double>(sent - saved).count(),
                    bench::count_lines(home.logs() / "uploads.log", "skipped_duplicate"), "-");
        status = 0;
      } else {
        std::printf("start of the program: not within %lld s (%zu kept documents skipped so far)\n",
                    static_cast<long long>(limit.count()), bench::count_lines(home.logs() / "uploads.log", "skipped_duplicate"));
      }
    }
    child.stop();
    std::printf("target: the new PDF's upload request under 5 s after it is saved\n");
    return status;
  }

  auto [upload_tx, upload_rx] = make_channel<std::string>();
  auto [restart_tx, restart_rx] = make_channel<std::monostate>();
  const auto started = steady_clock::now();
  start_uploader(app, std::move(upload_rx), upload_tx);
  app.spawn([&app, tx = upload_tx, rx = std::make_shared<Receiver<std::monostate>>(std::move(restart_rx))](
                std::stop_token stop) { run_folder_watcher(app, tx, std::move(*rx), stop); });

  // Each save of state.json is one rename onto it. The temporary files' close events come between two
  // renames, or inotify would merge them into one event.
  const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(events, home.support().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  const auto state_writes = [&] {
    size_t n = 0;
    alignas(inotify_event) char buf[65536];
    for (ssize_t got; (got = ::read(events, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        n += (e->mask & IN_MOVED_TO) && e->len && std::string_view(e->name) == "state.json";
        p += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  };
  int result = 0;
  for (int run = 1; run <= 2; ++run) {
    const char* what = run == 1 ? "start" : "after a settings save";
    auto begin = started;
    if (run == 2) {
      begin = steady_clock::now();
      (void)save_app_config(app, config);
      restart_tx.send({});
    }
    (void)state_writes();
    if (!bench::wait_until([&] { return bench::count_lines(home.logs() / "uploads.log", "watcher_started") >= static_cast<size_t>(run); },
                    limit)) {
      std::printf("%-22s the watcher did not start within %lld s\n", what,
                  static_cast<long long>(limit.count()));
      result = 1;
      break;
    }
    const auto watching = steady_clock::now();
    const std::string name = "new-" + std::to_string(run) + ".pdf";
    testing::write_text(folder / name, "%PDF-1.4\nnew receipt " + std::to_string(run));
    const auto saved = steady_clock::now();
    if (!bench::wait_until([&] { return uploaded(service, name); }, limit)) {
      std::printf("%-22s %12.2f s  not within %lld s (%zu kept documents skipped so far)\n", what,
                  duration<double>(watching - begin).count(), static_cast<long long>(limit.count()),
                  bench::count_lines(home.logs() / "uploads.log", "skipped_duplicate"));
      result = 1;
      break;
    }
    const auto sent = steady_clock::now();
    const size_t kept_done = bench::count_lines(home.logs() / "uploads.log", "skipped_duplicate") - (run - 1) * (documents + 1);
    // Their refreshed times are saved once the queue runs dry.
    bench::wait_until([&] { return bench::count_lines(home.logs() / "uploads.log", "skipped_duplicate") >= static_cast<size_t>(run * documents); },
               limit);
    std::this_thread::sleep_for(500ms);
    std::printf("%-22s %12.2f s %16.2f s %18zu %14zu\n", what, duration<double>(watching - begin).count(),
                duration<double>(sent - saved).count(), kept_done, state_writes());
  }
  std::printf("target: the new PDF's upload request under 5 s after it is saved\n");
  app.join_tasks();
  ::close(events);
  return result;
}
