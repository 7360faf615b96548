// The idle cost of watching: 1,000 watched folders, nothing happening, CPU time of the whole process, beside
// a process that only sleeps, timed over the same window (what this machine charges a process that does nothing).
// Usage: bench_watcher_idle [seconds]   (default 30)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "watcher/debouncer.h"

namespace fs = std::filesystem;
using namespace nuvelo;

namespace {

double seconds_of(const rusage& usage) {
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds_of(usage);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const fs::path root = fs::temp_directory_path() / ("nuvelo-idle-" + std::to_string(getpid()));
  for (int t = 0; t < 10; ++t)
    for (int s = 0; s < 99; ++s) fs::create_directories(root / std::to_string(t) / std::to_string(s));

  auto debouncer = new_debouncer(system_clock(), {}, [](DebouncedBatch) {});
  if (!debouncer || !(*debouncer)->watch(root.string())) {
    std::printf("watch set-up failed\n");
    return 1;
  }
  // One event first, so the hand-over thread has been through a busy spell and back to sleep.
  std::ofstream(root / "0" / "wake.pdf") << 'x';
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // The peer: a forked child that only sleeps, so its figure holds no start-up work.
  const double before = cpu_seconds();
  const pid_t peer = fork();
  if (peer == 0) {
    sleep(static_cast<unsigned>(seconds));
    _exit(0);
  }
  const bool peer_ran = peer > 0;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double spent = cpu_seconds() - before;
  rusage peer_usage{};
  int status = 0;
  if (peer_ran) wait4(peer, &status, 0, &peer_usage);

  std::printf("idle watcher: %zu watched folders, %.2f ms CPU in %d s (target under 50 ms for 30 s)\n",
              (*debouncer)->watch_count(), spent * 1000, seconds);
  if (peer_ran) std::printf("peer, a process that only sleeps, same window: %.2f ms CPU\n", seconds_of(peer_usage) * 1000);
  debouncer->reset();
  fs::remove_all(root);
  return 0;
}
