#pragma once
// Small helpers shared by the benchmarks: a large test file, CPU and memory readings, and running a peer program.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

// Megabytes to use, from the first argument or the default.
inline std::uint64_t size_mib(int argc, char** argv, std::uint64_t fallback) {
  return argc > 1 ? std::strtoull(argv[1], nullptr, 10) : fallback;
}

// A scratch folder for the run ($TMPDIR or /tmp), removed by the caller.
inline fs::path scratch_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string("nuvelo-bench-") + name + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// A file of `mib` MiB of pseudo-random bytes (not sparse, so every byte is really read).
inline void make_file(const fs::path& path, std::uint64_t mib) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::mt19937_64 random(42);
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// Reads the file once so both sides of a comparison start from a warm page cache.
inline void warm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of this process (user + system), in seconds.
inline double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time of the calling thread (user + system), in seconds.
inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0 && line[std::string(field).size()] == ':') {
      return std::strtol(line.c_str() + std::string(field).size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one.
inline bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

struct PeerRun {
  int status = -1;
  double wall_seconds = 0;
  long max_rss_kib = 0;
};

// Runs a command through /bin/sh with its output discarded; wall time and the child's peak resident size.
inline PeerRun run_peer(const std::string& command) {
  PeerRun run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string quiet = command + " >/dev/null 2>&1";
    ::execl("/bin/sh", "sh", "-c", quiet.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.wall_seconds = seconds_since(start);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.max_rss_kib = usage.ru_maxrss;
  return run;
}

// The middle of the measured values (the upper one of an even count).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Lines of an activity log whose event is `event`.
inline size_t count_lines(const fs::path& log, std::string_view event) {
  std::ifstream in(log);
  size_t n = 0;
  const std::string needle = "\"event\":\"" + std::string(event) + "\"";
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// Polls `done` until it holds or `limit` has passed; whether it held.
template <class F>
bool wait_until(F&& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace bench
