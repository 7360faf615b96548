/*
 * Each object records calls under its own non-recursive mutex. Callbacks, hooks, openers and
 * folder-picker answers are copied out under the lock and invoked after it is released, so a
 * callback that calls back into the same object does not deadlock. Windows and trays are looked up
 * by label or id through std::less<> maps, so string_view keys need no copy. Spawned tasks are
 * jthreads that stay held until join_tasks, which the destructor also runs.
 */
#include "recording_app.h"

namespace nuvelo::testing {

// The answer is a copy taken under the lock, and done runs synchronously before this returns.
void RecordingWindow::cookies_for(std::string, std::function<void(std::optional<std::vector<Cookie>>)> done) {
  std::optional<std::vector<Cookie>> answer;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("cookies");
    answer = cookies_;
  }
  done(std::move(answer));
}

Status RecordingWindow::try_navigate(std::string url) {
  std::function<void(const std::string&)> hook;
  Status result;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("navigate " + url);
    hook = on_navigate_;
    // The navigation is recorded and the hook still runs even when an error is set.
    if (navigate_error_) result = fail(*navigate_error_);
  }
  if (hook) hook(url);
  return result;
}

std::shared_ptr<Window> RecordingApp::window(std::string_view label) { return recording_window(label); }

std::shared_ptr<RecordingWindow> RecordingApp::recording_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void RecordingApp::forget_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (const auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

Result<std::shared_ptr<Window>> RecordingApp::create_window(WindowSpec spec) {
  std::lock_guard lock(mutex_);
  // A duplicate label fails without adding to created_ or replacing the existing window.
  if (windows_.contains(spec.label)) return fail("a window labelled " + spec.label + " already exists");
  created_.push_back(spec);
  auto w = std::make_shared<RecordingWindow>(spec);
  windows_[spec.label] = w;
  return w;
}

std::shared_ptr<Tray> RecordingApp::tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

std::shared_ptr<RecordingTray> RecordingApp::add_tray(TraySpec spec) {
  std::lock_guard lock(mutex_);
  auto t = std::make_shared<RecordingTray>(spec);
  // Unlike create_window, a tray with an id already in use silently replaces the earlier one.
  trays_[spec.id] = t;
  return t;
}

void RecordingApp::notify(std::string title, std::string body) {
  {
    std::lock_guard lock(mutex_);
    notifications_.push_back({std::move(title), std::move(body)});
  }
  notified_.notify_all();
}

bool RecordingApp::wait_for_notifications(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers notifications that arrived before the wait and spurious wakeups; a count
  // of 0 returns true at once.
  return notified_.wait_for(lock, timeout, [&] { return notifications_.size() >= count; });
}

Status RecordingApp::open_url(std::string url) {
  std::function<Status(const std::string&)> opener;
  {
    std::lock_guard lock(mutex_);
    opened_urls_.push_back(url);
    opener = opener_;
  }
  // Without an opener, every URL counts as opened successfully.
  return opener ? opener(url) : Status{};
}

Status RecordingApp::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  return {};
}

void RecordingApp::spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  ++spawned_;
  // The jthread starts the task immediately and hands it its own stop_token.
  tasks_.emplace_back(std::move(task));
}

void RecordingApp::pick_folder(std::function<void(std::optional<std::string>)> done) {
  std::lock_guard lock(mutex_);
  folder_pickers_.push_back(std::move(done));
}

bool RecordingApp::answer_folder_pick(std::optional<std::string> choice) {
  std::function<void(std::optional<std::string>)> done;
  {
    std::lock_guard lock(mutex_);
    // Pickers are answered in arrival order (oldest first); with none open nothing is called.
    if (folder_pickers_.empty()) return false;
    done = std::move(folder_pickers_.front());
    folder_pickers_.pop_front();
  }
  done(std::move(choice));
  return true;
}

void RecordingApp::join_tasks() {
  std::list<std::jthread> tasks;
  {
    std::lock_guard lock(mutex_);
    // Joining happens outside the lock because running tasks may take it (for example through
    // notify). Tasks spawned during the join land in the fresh tasks_ and are not joined by this
    // call.
    tasks.swap(tasks_);
  }
  // Requesting stop on all tasks first lets them wind down together instead of one at a time as
  // each is joined.
  for (auto& t : tasks) t.request_stop();
  tasks.clear();  // joins
}

}  // namespace nuvelo::testing
