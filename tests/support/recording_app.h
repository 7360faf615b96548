#pragma once
// An App for tests that records what the logic asks of the desktop. Main-thread work runs inline on the caller.
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "platform/app.h"

namespace nuvelo::testing {

struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

class RecordingWindow : public Window {
 public:
  explicit RecordingWindow(WindowSpec spec) : spec_(std::move(spec)) {}
  std::string label() const override { return spec_.label; }
  void show() override { record("show"); }
  void hide() override { record("hide"); }
  void unminimize() override { record("unminimize"); }
  void set_focus() override { record("focus"); }
  void navigate(std::string url) override { (void)try_navigate(std::move(url)); }
  Status try_navigate(std::string url) override;
  void close() override { record("close"); }
  void cookies_for(std::string url, std::function<void(std::optional<std::vector<Cookie>>)> done) override;
  std::string title() const override { return spec_.title; }

  const WindowSpec& spec() const { return spec_; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // What cookies_for answers (none = "could not be read").
  void set_cookies(std::optional<std::vector<Cookie>> cookies) {
    std::lock_guard lock(mutex_);
    cookies_ = std::move(cookies);
  }
  // Runs after each recorded navigation, outside the window's lock (it may change the cookies).
  void set_on_navigate(std::function<void(const std::string& url)> hook) {
    std::lock_guard lock(mutex_);
    on_navigate_ = std::move(hook);
  }
  // What try_navigate answers from now on (none = success).
  void set_navigate_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    navigate_error_ = std::move(error);
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  WindowSpec spec_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::vector<Cookie>> cookies_ = std::vector<Cookie>{};
  std::optional<std::string> navigate_error_;
  std::function<void(const std::string&)> on_navigate_;
};

class RecordingTray : public Tray {
 public:
  explicit RecordingTray(TraySpec spec) : spec_(std::move(spec)), tooltip_(spec_.tooltip) {}
  void set_tooltip(std::string text) override {
    std::lock_guard lock(mutex_);
    tooltip_ = std::move(text);
    history_.push_back(tooltip_);
  }
  std::string tooltip() const override {
    std::lock_guard lock(mutex_);
    return tooltip_;
  }
  std::vector<std::string> history() const {
    std::lock_guard lock(mutex_);
    return history_;
  }
  const TraySpec& spec() const { return spec_; }
  // The user choosing a menu item.
  void choose(const std::string& id) const {
    if (spec_.on_menu_event) spec_.on_menu_event(id);
  }

 private:
  TraySpec spec_;
  mutable std::mutex mutex_;
  std::string tooltip_;
  std::vector<std::string> history_;
};

class RecordingApp : public App {
 public:
  explicit RecordingApp(double clock_speed = 1.0) : clock_(clock_speed) {}
  // Time stands still until the test advances clock().
  explicit RecordingApp(ManualTime manual) : clock_(manual) {}
  ~RecordingApp() override { join_tasks(); }

  std::shared_ptr<Window> window(std::string_view label) override;
  Result<std::shared_ptr<Window>> create_window(WindowSpec spec) override;
  std::shared_ptr<Tray> tray(std::string_view id) override;
  Result<std::shared_ptr<Tray>> create_tray(TraySpec spec) override { return add_tray(std::move(spec)); }
  void notify(std::string title, std::string body) override;
  Status open_url(std::string url) override;
  void run_on_main_thread(std::function<void()> fn) override { fn(); }
  Status exit(int code) override;
  void spawn(std::function<void(std::stop_token)> task) override;
  const Clock& clock() const override { return clock_; }
  std::optional<fs::path> desktop_dir() const override {
    std::lock_guard lock(mutex_);
    return desktop_dir_ ? *desktop_dir_ : App::desktop_dir();
  }
  std::string host_name() const override { return host_name_.value_or(App::host_name()); }
  std::optional<std::string> clipboard_image() override {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  void pick_folder(std::function<void(std::optional<std::string>)> done) override;

  // Test controls and records.
  std::shared_ptr<RecordingTray> add_tray(TraySpec spec);
  std::shared_ptr<RecordingWindow> recording_window(std::string_view label);
  // Drops the window from the app, as if it had been destroyed.
  void forget_window(std::string_view label);
  void set_url_opener(std::function<Status(const std::string&)> opener) {
    std::lock_guard lock(mutex_);
    opener_ = std::move(opener);
  }
  void set_host_name(std::string name) { host_name_ = std::move(name); }
  // What desktop_dir answers from now on, as a desktop naming its own folder would (none = no folder at all);
  // until then it is the default, $HOME/Desktop.
  void set_desktop_dir(std::optional<fs::path> folder) {
    std::lock_guard lock(mutex_);
    desktop_dir_ = std::move(folder);
  }
  void set_clipboard_image(std::optional<std::string> bytes) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(bytes);
  }
  // Folder pickers stay open until answer_folder_pick closes the oldest one with `choice` (none = cancelled).
  bool answer_folder_pick(std::optional<std::string> choice);
  size_t open_folder_pickers() const {
    std::lock_guard lock(mutex_);
    return folder_pickers_.size();
  }
  std::vector<Notification> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  // Waits (real time) until at least `count` notifications arrived; false on time-out.
  bool wait_for_notifications(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  std::vector<WindowSpec> created_windows() const {
    std::lock_guard lock(mutex_);
    return created_;
  }
  // How many tasks were spawned so far, ended ones included.
  size_t spawned_tasks() const {
    std::lock_guard lock(mutex_);
    return spawned_;
  }
  // Stops and joins every spawned task.
  void join_tasks();

 private:
  Clock clock_;
  std::optional<std::string> host_name_;
  std::optional<std::optional<fs::path>> desktop_dir_;
  mutable std::mutex mutex_;
  std::condition_variable notified_;
  std::map<std::string, std::shared_ptr<RecordingWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<RecordingTray>, std::less<>> trays_;
  std::vector<WindowSpec> created_;
  std::vector<Notification> notifications_;
  std::vector<std::string> opened_urls_;
  std::function<Status(const std::string&)> opener_;
  std::optional<int> exit_code_;
  std::optional<std::string> clipboard_;
  std::deque<std::function<void(std::optional<std::string>)>> folder_pickers_;
  std::list<std::jthread> tasks_;
  size_t spawned_ = 0;
};

}  // namespace nuvelo::testing
