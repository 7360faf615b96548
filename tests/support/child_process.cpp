/*
 * Starts a child with fork and execvpe in a process group of its own, with standard input from
 * /dev/null and its output written to two files, and ends it together with its whole group. poll,
 * wait and stop all reap through poll, which caches the exit status and, while the child runs,
 * adds to family_ every process descended from it or in its group. The destructor kills that group
 * and family and waits until they are gone. The free functions read /proc to list live processes,
 * find this process's descendants, describe them and kill a given list of them.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace nuvelo::testing {
namespace {

// A file that cannot be opened gives an empty string, as does one that has not been written yet.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A normal exit gives its own code and a signal gives 128 plus its number, so SIGKILL (9) gives
// 137; any other status gives -1.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(ChildSpec spec) {
  std::filesystem::path folder = spec.output_folder;
  if (folder.empty()) {
    char pattern[] = "/tmp/nuvelo-child-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    // Only a folder made here is kept in own_folder_, and so removed by the destructor; a folder
    // given in the spec is left in place.
    own_folder_ = folder = pattern;
  }
  std::filesystem::create_directories(folder);
  // The program's base name, this process's id and this object's address make up the stem, so two
  // children of one program, started by one test process or by two sharing a folder, write to
  // different files.
  const std::string stem = std::filesystem::path(spec.argv.at(0)).filename().string() + "-" +
                           std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  out_ = folder / (stem + ".out");
  err_ = folder / (stem + ".err");

  // Everything the child needs is prepared before the fork: after it only async-signal-safe calls are made.
  std::map<std::string, std::string> env;
  // Entries without '=' are dropped. The map lets an override replace an inherited value of the
  // same name, and it hands the child its environment sorted by name.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : spec.env_overrides) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // These pointers point into env_text and spec.argv, which both stay alive until execvpe runs in
  // the child.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : spec.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = spec.cwd.string(), out = out_.string(), err = err_.string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // In the child, exit code 126 reports a failed chdir or open, and 127 reports an execvpe that
    // returned, so the program never started.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(126);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);  // also here, so the group exists before either side goes on
}

ChildProcess::~ChildProcess() {
  // A child that is still running gets SIGTERM and five seconds before SIGKILL.
  if (pid_ > 0 && !poll()) stop(std::chrono::seconds(5));
  // The group may hold helpers that outlived their leader (WebKit's processes): they go too, and are waited for.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    // The group is killed even when the leader has already ended. Survivors are then found by
    // group id or by the descent recorded in family_, which includes the leader itself.
    std::vector<pid_t> rest;
    for (const auto& p : running_processes())
      if (p.group == pid_ || family_.contains(p.pid)) rest.push_back(p.pid);
    end_processes(rest);
  }
  std::error_code ec;
  if (!own_folder_.empty()) std::filesystem::remove_all(own_folder_, ec);
}

void ChildProcess::note_family() {
  // Helpers that leave the group (a sandbox's new session) are known by descent while the leader runs.
  const auto all = running_processes();
  family_.insert(pid_);
  // Passes repeat until one adds nothing, because a grandchild listed in /proc ahead of its parent
  // is only taken in on the pass after its parent was.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if ((family_.contains(p.parent) || p.group == pid_) && !family_.contains(p.pid)) {
        family_.insert(p.pid);
        grew = true;
      }
    }
  }
}

std::optional<int> ChildProcess::poll() {
  // The status is cached because waitpid reaps the child only once, so a later waitpid on the same
  // pid could not report it again.
  if (status_ || pid_ <= 0) return status_;
  // The family is noted on every poll, so helpers seen while the leader ran are still known to the
  // destructor after they leave the group.
  note_family();
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) status_ = decode_status(raw);
  return status_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  wait_until([&] { return poll().has_value(); }, timeout);
  // This last poll gives the status whether wait_until ended because the child ended or because
  // the time ran out.
  return poll();
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (auto s = poll()) return *s;
  note_family();
  ::kill(-pid_, SIGTERM);
  // wait polls, so the family keeps being noted during the grace period.
  if (auto s = wait(grace)) return *s;
  ::kill(-pid_, SIGKILL);
  if (auto s = wait(std::chrono::seconds(10))) return *s;
  // The result is -1 when even SIGKILL did not end the child within ten seconds.
  return -1;
}

std::string ChildProcess::out() const { return slurp(out_); }
std::string ChildProcess::err() const { return slurp(err_); }

std::vector<ProcessInfo> running_processes() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the numeric entries of /proc are processes. A process that ends between the listing and
    // the read leaves an empty stat, which the parenthesis check below skips.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // stat: "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses, so it ends at the last ')'.
    const std::string stat = slurp(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0, group = 0;
    // Zombies (Z) and dead processes (X) are left out, since they have already ended.
    if (!(rest >> state >> parent >> group) || state == 'Z' || state == 'X') continue;
    std::string command = slurp(entry.path() / "cmdline");
    // cmdline separates arguments with NUL bytes. Kernel threads have no command line, so their
    // command is empty.
    std::replace(command.begin(), command.end(), '\0', ' ');
    out.push_back(ProcessInfo{static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent),
                              static_cast<pid_t>(group), stat.substr(open + 1, close - open - 1), command});
  }
  return out;
}

std::vector<ProcessInfo> descendants() {
  const auto all = running_processes();
  std::set<pid_t> family = {::getpid()};
  std::vector<ProcessInfo> out;
  // Uses the same repeated passes as note_family, starting from this process, which is not itself
  // in the result. Processes come out in the order they were taken in.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (family.contains(p.parent) && !family.contains(p.pid)) {
        family.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

std::string describe(const std::vector<ProcessInfo>& processes) {
  std::string text;
  for (const auto& p : processes)
    text += std::to_string(p.pid) + " " + p.name + ": " + p.command.substr(0, 200) + "\n";
  return text;
}

bool end_processes(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  const auto gone = [&] {
    // Our own children are reaped here; others are reaped by whoever adopted them.
    for (const pid_t pid : pids) ::waitpid(pid, nullptr, WNOHANG);
    const auto left = running_processes();
    return std::none_of(left.begin(), left.end(), [&](const ProcessInfo& p) {
      return std::find(pids.begin(), pids.end(), p.pid) != pids.end();
    });
  };
  // True as soon as no pid in the list is seen live; false if some are still live after `limit`.
  return wait_until(gone, limit);
}

CommandResult run_command(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                          std::map<std::string, std::string> env_overrides) {
  ChildProcess child(ChildSpec{.argv = std::move(argv), .env_overrides = std::move(env_overrides)});
  CommandResult result;
  auto status = child.wait(timeout);
  // On time-out the child is stopped with two seconds of grace, and the status is whatever stop
  // returns, which is -1 if even SIGKILL did not end it.
  result.status = status ? *status : child.stop(std::chrono::seconds(2));
  // The output is read while the child object still exists, because its destructor removes the
  // temporary folder that holds the files.
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace nuvelo::testing
