#pragma once
// Helpers shared by the watcher tests: receiving from the upload queue with generous real-time limits.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"

namespace nuvelo::testing {

using namespace std::chrono_literals;

// The next path on the queue, or none when nothing arrives within `timeout` (real time).
inline std::optional<std::string> next_path(Receiver<std::string>& rx, std::chrono::milliseconds timeout = 10s) {
  auto got = rx.recv_until(std::chrono::steady_clock::now() + timeout);
  if (auto* path = std::get_if<std::string>(&got)) return *path;
  return std::nullopt;
}

// Everything on the queue right now.
inline std::vector<std::string> drain(Receiver<std::string>& rx) {
  std::vector<std::string> out;
  while (auto p = rx.try_recv()) out.push_back(std::move(*p));
  return out;
}

// Receives until `marker` arrives; answers everything before it (the marker excluded), or none on time-out.
inline std::optional<std::vector<std::string>> paths_until(Receiver<std::string>& rx, const std::string& marker,
                                                           std::chrono::milliseconds timeout = 10s) {
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = rx.recv_until(deadline);
    auto* path = std::get_if<std::string>(&got);
    if (!path) return std::nullopt;
    if (*path == marker) return out;
    out.push_back(std::move(*path));
  }
}

// Follows the queue of a running watcher as documents are expected one after another. One write may settle as
// two batches when the clock runs fast (a pause between its events longer than the settling time), so any path
// that arrived before may arrive again: repeats are harmless, the digest check absorbs them. Anything else is not.
class Arrivals {
 public:
  explicit Arrivals(Receiver<std::string>& rx) : rx_(rx) {}

  // Counts `paths` as arrived (say, what a scan sent).
  void add(const std::vector<std::string>& paths) { seen_.insert(paths.begin(), paths.end()); }

  // Receives until `path` arrives. Fails on time-out, or when a path that never arrived before comes first.
  ::testing::AssertionResult next(const std::string& path, std::chrono::milliseconds timeout = 10s) {
    std::vector<std::string> unexpected;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto got = rx_.recv_until(deadline);
      auto* arrived = std::get_if<std::string>(&got);
      if (!arrived) return ::testing::AssertionFailure() << path << " did not arrive" << listed(unexpected);
      if (*arrived == path) break;
      if (!seen_.contains(*arrived)) unexpected.push_back(*arrived);
    }
    seen_.insert(path);
    if (!unexpected.empty()) return ::testing::AssertionFailure() << path << " arrived" << listed(unexpected);
    return ::testing::AssertionSuccess();
  }

  // Receives for `span` (real time): fails when a path that never arrived before comes meanwhile.
  ::testing::AssertionResult nothing_new(std::chrono::milliseconds span) {
    std::vector<std::string> unexpected;
    const auto deadline = std::chrono::steady_clock::now() + span;
    for (;;) {
      auto got = rx_.recv_until(deadline);
      auto* arrived = std::get_if<std::string>(&got);
      if (!arrived) break;
      if (!seen_.contains(*arrived)) unexpected.push_back(*arrived);
    }
    if (!unexpected.empty()) return ::testing::AssertionFailure() << "nothing new expected" << listed(unexpected);
    return ::testing::AssertionSuccess();
  }

 private:
  static std::string listed(const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    std::string out = ", after unexpected";
    for (const auto& p : paths) out += " " + p;
    return out;
  }
  Receiver<std::string>& rx_;
  std::set<std::string> seen_;
};

// Runs `check` as an ordinary user: root reads every folder, so permission cases need a user without that
// privilege. As root, `tree` (the test's whole folder) is handed to "nobody" and `check` runs in a child process
// that has dropped to that user. True when `check` held.
inline bool holds_as_ordinary_user(const std::filesystem::path& tree, const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  constexpr uid_t kNobody = 65534;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree))
    if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return false;
  if (::chown(tree.c_str(), kNobody, kNobody) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::multiset<std::string> as_multiset(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

}  // namespace nuvelo::testing
