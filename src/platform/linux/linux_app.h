#pragma once
// The real application handle on a Linux desktop: GTK 3 windows with WebKitGTK pages, an Ayatana tray icon,
// libnotify notifications and the GIO URL opener. Includes no GTK header, so start-up code stays free of them.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/shell_profile.h"

namespace nuvelo {

struct LinuxAppOptions {
  double clock_speed = 1.0;  // tests run time faster
};

class LinuxApp final : public App {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread. Fails when no display can be opened.
  static Result<std::unique_ptr<LinuxApp>> create(std::shared_ptr<const ShellProfile> profile,
                                                  LinuxAppOptions options = {});
  ~LinuxApp() override;
  LinuxApp(const LinuxApp&) = delete;
  LinuxApp& operator=(const LinuxApp&) = delete;

  // Runs the event loop on the main thread until exit is asked for. When the loop is ready it calls `setup`
  // once and then hands the ready event to the run-event handler; a setup error goes to standard error and ends
  // the loop with code 101. When the loop has ended, every window is closed, every spawned task is stopped and
  // joined, and the exit code is returned.
  int run(std::function<Status(App&)> setup = {});

  std::shared_ptr<Window> window(std::string_view label) override;
  Result<std::shared_ptr<Window>> create_window(WindowSpec spec) override;
  std::shared_ptr<Tray> tray(std::string_view id) override;
  Result<std::shared_ptr<Tray>> create_tray(TraySpec spec) override;
  void notify(std::string title, std::string body) override;
  Status open_url(std::string url) override;
  void run_on_main_thread(std::function<void()> fn) override;
  void post_to_main_thread(std::function<void()> fn) override;
  Status exit(int code) override;
  void spawn(std::function<void(std::stop_token)> task) override;
  const Clock& clock() const override;
  std::optional<fs::path> desktop_dir() const override;
  std::optional<std::string> clipboard_image() override;  // linux_clipboard.cpp
  void pick_folder(std::function<void(std::optional<std::string>)> done) override;

  // Runs `body` as the body of an async function in the main script world of window `label`'s page, and gives
  // the result as text (JSON.stringify it for structured values) or the exception's message. `done` runs on the
  // main thread. For diagnostics and tests: the program itself never runs script in its pages.
  void evaluate_script(std::string_view label, std::string body, std::function<void(Result<std::string>)> done);

  struct Impl;

 private:
  explicit LinuxApp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvelo
