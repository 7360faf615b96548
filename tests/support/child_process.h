#pragma once
// A child process for end-to-end tests: started with its own argument list, environment and working folder, its
// output going to files, in a process group of its own so that it and whatever it started end together.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nuvelo::testing {

struct ChildSpec {
  std::vector<std::string> argv;                          // argv[0] is looked up in PATH when it has no '/'
  std::map<std::string, std::string> env_overrides = {};  // on top of this process's environment
  std::filesystem::path cwd = {};                          // empty: this process's working folder
  std::filesystem::path output_folder = {};                // empty: a temporary folder of its own
};

class ChildProcess {
 public:
  explicit ChildProcess(ChildSpec spec);
  // Ends the child's whole group, and the helpers it started, and waits for them to be gone.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The exit status (128 + signal number for a signal), once the child has ended; none while it runs.
  std::optional<int> poll();
  // Waits (real time) for the child to end; none on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM to the group, then SIGKILL when it has not ended within `grace`. Returns the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  std::string out() const;
  std::string err() const;

 private:
  void note_family();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::set<pid_t> family_;
  std::filesystem::path out_, err_, own_folder_;
};

// Runs a command to its end (killed after `timeout`) and answers its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};
CommandResult run_command(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                          std::map<std::string, std::string> env_overrides = {});

// Processes seen in /proc, zombies (already ended) left out.
struct ProcessInfo {
  pid_t pid = -1;
  pid_t parent = -1;
  pid_t group = -1;
  std::string name;     // the kernel's short name (comm)
  std::string command;  // the command line, arguments separated by spaces
};
std::vector<ProcessInfo> running_processes();
// Processes that this process started, directly or through others, and that still run.
std::vector<ProcessInfo> descendants();
// "pid name: command" for each, one a line.
std::string describe(const std::vector<ProcessInfo>& processes);
// SIGKILL to each of `pids`, then waits (real time, at most `limit`) until none of them runs any more (an
// orphan reaped by init, or a zombie, counts as ended). True when they all ended.
bool end_processes(const std::vector<pid_t>& pids, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Polls `done` every 100 ms (real time) until it holds; false when `timeout` passed first.
template <typename F>
bool wait_until(F&& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    ::usleep(100'000);
  }
}

}  // namespace nuvelo::testing
