#pragma once
// The two channel ends that page commands, events and intake reach through the managed-state registry.
#include <string>
#include <variant>

#include "base/channel.h"

namespace nuvelo {

struct DaemonState {
  // Each empty message makes the folder watcher reload the settings and the key and start over.
  Sender<std::monostate> restart_sender;
  // Puts one file path on the upload queue.
  Sender<std::string> upload_sender;
};

}  // namespace nuvelo
