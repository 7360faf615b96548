// Every test program adopts what it starts: as the subreaper of its descendants, a helper that leaves its parent
// (a browser's crash handler, a sandbox around a WebKit process) is handed to the test program instead of to
// init, so it stays among the program's descendants. When the tests are done, whatever of them still runs was
// left behind by the test: each one is reported as a failure, naming it, and then ended.
//
// Compiled into each test program itself (not taken from the support library, which would drop a file that
// nothing calls).
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>

#include "child_process.h"

namespace nuvelo::testing {
namespace {

class NothingLeftRunning : public ::testing::Environment {
 public:
  void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void TearDown() override {
    std::vector<ProcessInfo> left;
    // Processes on their way out (a helper that saw its parent's socket close) get a few seconds to finish.
    wait_until(
        [&] {
          while (::waitpid(-1, nullptr, WNOHANG) > 0) {
          }
          left = descendants();
          return left.empty();
        },
        std::chrono::seconds(5));
    if (left.empty()) return;
    ADD_FAILURE() << "the test left these processes running:\n" << describe(left);
    std::vector<pid_t> pids;
    for (const auto& p : left) pids.push_back(p.pid);
    end_processes(pids);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new NothingLeftRunning);

}  // namespace
}  // namespace nuvelo::testing
