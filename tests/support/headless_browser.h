#pragma once
// Debian's chromium, headless, driven over the DevTools protocol on a pipe (--remote-debugging-pipe): no
// WebSocket, no npm, no downloaded browser. Every host name but 127.0.0.1 resolves to nothing, so pages cannot
// reach the network; tests load local files or the test's own servers on 127.0.0.1.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace nuvelo::testing {

class BrowserTab;

class HeadlessBrowser {
 public:
  // Starts /usr/bin/chromium (or $NUVELO_CHROMIUM); throws std::runtime_error when it cannot.
  HeadlessBrowser();
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // A fresh tab with a viewport of width x height CSS pixels.
  std::unique_ptr<BrowserTab> open_tab(int width, int height);

  // Sends one protocol command (in a tab's session when `session` is not empty) and waits for its result.
  // Throws std::runtime_error on a protocol error or when no answer comes within `timeout`.
  nlohmann::json send(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                      const std::string& session = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the next event `method` of `session` that arrived after `since` (an event counter).
  std::optional<nlohmann::json> wait_event(const std::string& method, const std::string& session,
                                           size_t since, std::chrono::milliseconds timeout);
  size_t event_count() const;

 private:
  void read_loop();

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::filesystem::path profile_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int next_id_ = 1;
  std::map<int, nlohmann::json> answers_;
  std::deque<nlohmann::json> events_;  // every event, kept for wait_event
  bool gone_ = false;
};

class BrowserTab {
 public:
  BrowserTab(HeadlessBrowser& browser, std::string target_id, std::string session);
  ~BrowserTab();

  // Script run in every document of this tab before the document's own scripts.
  void add_init_script(const std::string& source);
  // Loads `url` and waits for its load event.
  void navigate(const std::string& url);
  // Evaluates an expression (awaiting a promise) and answers its JSON value; throws with the page's error
  // text when the script throws or rejects.
  nlohmann::json eval(const std::string& expression);
  // Polls a boolean expression until it holds; false after `timeout`.
  bool wait_for(const std::string& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // A real mouse click at the centre of the element that `selector` finds; throws when there is no such
  // element or it takes no room on the page (hidden), so tests cannot press what a user could not.
  void click(const std::string& selector);
  // Focuses the element and types `text` as a user would (the field's own input events fire).
  void type(const std::string& selector, const std::string& text);
  // Resizes the viewport to width x height CSS pixels.
  void set_viewport(int width, int height);
  // The page as PNG bytes.
  std::string screenshot_png();

 private:
  nlohmann::json send(const std::string& method, nlohmann::json params = nlohmann::json::object());
  HeadlessBrowser& browser_;
  std::string target_id_;
  std::string session_;
};

// Writes a screenshot of `tab` as <dir>/<name>.png when NUVELO_SCREENSHOTS names a folder; else does nothing.
void maybe_screenshot(BrowserTab& tab, const std::string& name);

}  // namespace nuvelo::testing
