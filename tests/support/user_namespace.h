#pragma once
// Runs a check under per-user limits of its own: a child process in a user namespace of its own, where the limits
// on inotify watches and instances count for it alone. Running out of them then happens for real, without
// touching the machine's limits or being disturbed by other processes of the same user.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvelo::testing {

// `limits` name files under /proc/sys/user ("max_inotify_watches", "max_inotify_instances") with their values.
// The child has no test framework: `check` answers whether it held (and says why not on stderr). None when this
// system has no unprivileged user namespaces.
inline std::optional<bool> with_user_limits(const std::vector<std::pair<std::string, int>>& limits,
                                            const std::function<bool()>& check) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t child = ::fork();
  if (child == 0) {
    const auto put = [](const std::string& file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      out.close();
      return !out.fail();
    };
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      ::_exit(77);
    for (const auto& [name, value] : limits)
      if (!put("/proc/sys/user/" + name, std::to_string(value))) ::_exit(77);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  if (WEXITSTATUS(status) == 77) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

}  // namespace nuvelo::testing
