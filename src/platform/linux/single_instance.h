#pragma once
// One running instance per user. The first launch holds a lock and listens on a Unix socket in a private folder;
// a later launch hands its argument list and working folder over that socket and ends.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace nuvelo {

struct SecondLaunch {
  std::vector<std::string> args;  // the second process's own path first
  std::string cwd;
};

class SingleInstance {
 public:
  ~SingleInstance();
  // Starts delivering second launches to `on_launch`, on a thread of the guard's own.
  void listen(std::function<void(SecondLaunch)> on_launch);

 private:
  friend Result<std::unique_ptr<SingleInstance>> acquire_single_instance(const std::filesystem::path&,
                                                                        const SecondLaunch&);
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  int lock_fd_;
  int listen_fd_;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::jthread thread_;
};

// The private folder for the lock and the socket: $XDG_RUNTIME_DIR/io.nuvelo.desktop, else the support folder.
std::filesystem::path single_instance_folder();

// Becomes the running instance (an object to listen with), or hands `self` over to the running one and answers
// null (the caller then exits 0). An error when neither is possible.
Result<std::unique_ptr<SingleInstance>> acquire_single_instance(const std::filesystem::path& folder,
                                                                const SecondLaunch& self);

}  // namespace nuvelo
