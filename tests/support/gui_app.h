#pragma once
// A real LinuxApp for desktop tests, in a temporary HOME. The tests run under a private session bus and a
// virtual display (dbus-run-session -- xvfb-run); the main loop is turned by hand while a test waits.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/shell_profile.h"
#include "platform/linux/linux_app.h"
#include "temp_home.h"

namespace nuvelo::testing {

// Points the XDG folders (WebKit's caches, GIO's default-application lists) at a temporary folder, once per
// process, before any library reads them, and makes a fake browser the default for http, https and mailto
// addresses: it only writes each address it is given to a log. Returns that folder.
const std::filesystem::path& private_xdg_root();
// The addresses handed to the fake browser so far, oldest first.
std::vector<std::string> browser_opened_urls();

class GuiApp {
 public:
  explicit GuiApp(double clock_speed = 1.0);
  ~GuiApp();

  LinuxApp& app() { return *app_; }
  const TempHome& home() const { return home_; }
  const std::shared_ptr<const AppContext>& context() const { return context_; }

  // Turns the main loop until `done` holds; false when `timeout` passed first.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void pump_for(std::chrono::milliseconds span);

  // Runs `body` as an async function in the page of window `label` and waits for its result as text.
  Result<std::string> eval(std::string_view label, std::string body,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until window `label` exists and its page has finished loading `url_prefix`.
  bool wait_for_page(std::string_view label, std::string_view url_prefix,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  TempHome home_;
  std::shared_ptr<const AppContext> context_;
  std::unique_ptr<LinuxApp> app_;
};

}  // namespace nuvelo::testing
