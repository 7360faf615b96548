#pragma once
// A notification server on the session bus for desktop tests: owns org.freedesktop.Notifications (taking it over
// from any server that allows it) and records every notification it is asked to show. Activated servers cannot be
// relied on under dbus-run-session, whose bus started before the virtual display existed.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuvelo::testing {

struct ShownNotification {
  std::string app_name;
  std::string summary;
  std::string body;
};

class NotificationServer {
 public:
  // Returns once the name is owned (or could not be had: owned() then says false).
  NotificationServer();
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  bool owned() const;
  std::vector<ShownNotification> shown() const;
  // Waits (real time) until a notification with this body was shown; false on time-out.
  bool wait_for_body(const std::string& body, std::chrono::milliseconds timeout) const;
  bool saw_body(const std::string& body) const;
  // Every notification so far as "summary | body" lines, for failure messages.
  std::string describe() const;

 private:
  struct Loop;
  void run();

  std::thread thread_;
  Loop* loop_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<ShownNotification> shown_;
};

}  // namespace nuvelo::testing
