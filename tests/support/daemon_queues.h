#pragma once
// Registers a DaemonState on an App and keeps the receiving ends, so a test can see what was queued.
#include <string>
#include <variant>
#include <vector>

#include "platform/app.h"
#include "runtime/daemon_state.h"

namespace nuvelo::testing {

struct DaemonQueues {
  explicit DaemonQueues(App& app) {
    auto [upload_tx, upload_rx] = make_channel<std::string>();
    auto [restart_tx, restart_rx] = make_channel<std::monostate>();
    uploads = std::move(upload_rx);
    restarts = std::move(restart_rx);
    app.manage(std::make_shared<DaemonState>(DaemonState{restart_tx, upload_tx}));
  }
  // Every path queued so far, in order.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    while (auto p = uploads.try_recv()) out.push_back(*p);
    return out;
  }
  Receiver<std::string> uploads;
  Receiver<std::monostate> restarts;
};

}  // namespace nuvelo::testing
