#pragma once
// The application handle: everything the system's own logic needs of the desktop, as small interfaces.
// The logic never includes a GTK, WebKit or GLib header; src/platform/linux holds the real implementation and
// tests/support a recording one.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace nuvelo {

namespace fs = std::filesystem;

inline constexpr std::string_view kBundleId = "io.nuvelo.desktop";

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

// A window found by label. Every call may come from any thread; the shell carries it out on the main thread.
// Calls on a window that has meanwhile been destroyed do nothing.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual void navigate(std::string url) = 0;
  // navigate, answering the shell's error text when the request could not be carried out.
  virtual Status try_navigate(std::string url) {
    navigate(std::move(url));
    return {};
  }
  virtual void close() = 0;
  // The cookies of the window's web view that apply to `url`; `done` runs on some thread once, with none when
  // they could not be read.
  virtual void cookies_for(std::string url, std::function<void(std::optional<std::vector<Cookie>>)> done) = 0;
};

// Answers true to let a navigation of a window happen, false to refuse it. Runs on the main thread.
using NavigationHandler = std::function<bool(std::string_view url)>;

struct WindowSpec {
  std::string label;
  std::string url;  // a remote URL, or an embedded page as "nuvelo://localhost/<name>"
  std::string title;
  int width = 800, height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool resizable = true;
  bool visible = true;
  NavigationHandler on_navigation;  // main window only
};

struct MenuItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void set_tooltip(std::string text) = 0;
  virtual std::string tooltip() const = 0;
};

class App {
 public:
  virtual ~App() = default;

  // Per-user folders: $HOME/Library/Application Support/io.nuvelo.desktop and $HOME/Library/Logs/io.nuvelo.desktop
  // (HOME when set and not empty, else the user database). None when no home folder can be found.
  std::optional<fs::path> support_dir() const;
  std::optional<fs::path> logs_dir() const;

  // Managed-state registry, keyed by type.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    const auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }

  // Windows and tray, by label and id.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual Result<std::shared_ptr<Window>> create_window(WindowSpec spec) = 0;
  virtual std::shared_ptr<Tray> tray(std::string_view id) = 0;

  // Hands a notification to the desktop and returns at once; failures are ignored. Any thread.
  virtual void notify(std::string title, std::string body) = 0;
  // Opens a URL in the default browser.
  virtual Status open_url(std::string url) = 0;
  virtual void run_on_main_thread(std::function<void()> fn) = 0;
  // Asks the event loop to end with `code`.
  virtual Status exit(int code) = 0;

  // Starts a background task that exit stops (through the token) and joins.
  virtual void spawn(std::function<void(std::stop_token)> task) = 0;
  virtual const Clock& clock() const = 0;
  // The computer's host name, as the system gives it (bytes, maybe not UTF-8).
  virtual std::string host_name() const;
  // The image on the clipboard in the form the desktop hands it out (TIFF asked for first, then PNG); none when
  // the clipboard holds no image. Called off the main thread; it may wait for the clipboard's owner.
  virtual std::optional<std::string> clipboard_image() { return std::nullopt; }
  // Opens the desktop's folder picker (no title, no start folder, no filter) without blocking the caller or the
  // main loop, and calls `done` once, on the main thread, with the chosen folder's path (bytes as the system gives
  // them), or none when the user cancels or no picker can be shown. Any thread.
  virtual void pick_folder(std::function<void(std::optional<std::string>)> done) { done(std::nullopt); }

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// Title and body through the desktop's notification service; never blocks, never fails the caller.
inline void show_notification(App& app, std::string title, std::string body) {
  app.notify(std::move(title), std::move(body));
}

}  // namespace nuvelo
