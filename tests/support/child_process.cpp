#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace nuvelo::testing {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
    own_folder_ = folder = pattern;
  }
  std::filesystem::create_directories(folder);
  const std::string stem = std::filesystem::path(spec.argv.at(0)).filename().string() + "-" +
                           std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  out_ = folder / (stem + ".out");
  err_ = folder / (stem + ".err");

  // Everything the child needs is prepared before the fork: after it only async-signal-safe calls are made.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : spec.env_overrides) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : spec.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = spec.cwd.string(), out = out_.string(), err = err_.string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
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
  if (pid_ > 0 && !poll()) stop(std::chrono::seconds(5));
  // The group may hold helpers that outlived their leader (WebKit's processes): they go too.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
  std::error_code ec;
  if (!own_folder_.empty()) std::filesystem::remove_all(own_folder_, ec);
}

std::optional<int> ChildProcess::poll() {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) status_ = decode_status(raw);
  return status_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  wait_until([&] { return poll().has_value(); }, timeout);
  return poll();
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (auto s = poll()) return *s;
  ::kill(-pid_, SIGTERM);
  if (auto s = wait(grace)) return *s;
  ::kill(-pid_, SIGKILL);
  if (auto s = wait(std::chrono::seconds(10))) return *s;
  return -1;
}

std::string ChildProcess::out() const { return slurp(out_); }
std::string ChildProcess::err() const { return slurp(err_); }

CommandResult run_command(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                          std::map<std::string, std::string> env_overrides) {
  ChildProcess child(ChildSpec{.argv = std::move(argv), .env_overrides = std::move(env_overrides)});
  CommandResult result;
  auto status = child.wait(timeout);
  result.status = status ? *status : child.stop(std::chrono::seconds(2));
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace nuvelo::testing
