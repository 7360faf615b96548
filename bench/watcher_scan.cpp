// Scan of a large tree against `find` on the same tree, and the time and watch count of watching it.
// Usage: bench_watcher_scan [folder-for-the-tree]   (default: a new folder under /tmp, removed afterwards)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bench_util.h"
#include "watcher/debouncer.h"
#include "watcher/folder_watcher.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace nuvelo;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr int kTop = 10, kSub = 100, kFilesPerFolder = 100;  // 1,000 folders of 100 files: 100,000 files

double seconds_since(std::chrono::steady_clock::time_point start) {
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

void build_tree(const fs::path& root) {
  for (int t = 0; t < kTop; ++t)
    for (int s = 0; s < kSub; ++s) {
      const fs::path dir = root / ("year-" + std::to_string(t)) / ("batch-" + std::to_string(s));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(dir / ("receipt-" + std::to_string(f) + ".pdf")) << 'x';
    }
}

// Runs `find DIR -type f -size +0c` (the size test makes find read every file's metadata, as the scan must).
double time_find(const fs::path& root) {
  const std::string dir = root.string();
  const char* argv[] = {"find", dir.c_str(), "-type", "f", "-size", "+0c", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

double time_scan(const fs::path& root, size_t& found) {
  auto [tx, rx] = make_channel<std::string>();
  const auto start = std::chrono::steady_clock::now();
  scan_folder(root.string(), tx, 0);
  const double took = seconds_since(start);
  found = 0;
  while (rx.try_recv()) ++found;
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const bool own_folder = argc < 2;
  fs::path root = own_folder ? fs::temp_directory_path() / ("nuvelo-bench-" + std::to_string(getpid())) : argv[1];
  std::printf("building %d folders with %d files each under %s ...\n", kTop * kSub, kFilesPerFolder,
              root.c_str());
  build_tree(root);

  // Warm the cache once, then alternate the two so both see the same conditions.
  time_find(root);
  std::vector<double> scans, finds;
  size_t found = 0;
  for (int run = 0; run < 7; ++run) {
    finds.push_back(time_find(root));
    scans.push_back(time_scan(root, found));
  }
  const double scan = bench::median(scans), find = bench::median(finds);
  std::printf("scan_folder: %zu documents in %.1f ms (median of 7)\n", found, scan * 1000);
  std::printf("find -type f -size +0c: %.1f ms (median of 7)\n", find * 1000);
  std::printf("scan / find = %.2f (target at most 1.50)\n", scan / find);

  std::vector<double> setups;
  size_t watches = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto debouncer = new_debouncer(system_clock(), {}, [](DebouncedBatch) {});
    if (!debouncer || !(*debouncer)->watch(root.string())) {
      std::printf("watch set-up failed\n");
      return 1;
    }
    setups.push_back(seconds_since(start));
    watches = (*debouncer)->watch_count();
  }
  std::printf("watch set-up: %zu watches in %.1f ms (median of 5)\n", watches, bench::median(setups) * 1000);

  if (own_folder) fs::remove_all(root);
  return 0;
}
