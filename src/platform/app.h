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
#include "base/user_files.h"

namespace nuvelo {

namespace fs = std::filesystem;

class App;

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
  // The window's title as it was created.
  virtual std::string title() const { return {}; }
};

// Answers true to let a navigation of a window happen, false to refuse it (the window keeps its page). Runs on
// the main thread, for the window's own top-level navigations only, server redirects included: a sub-frame loads
// in place without asking, and a request for a new window goes to the NewWindowHandler.
using NavigationHandler = std::function<bool(std::string_view url)>;
// Receives a web address (http, https or mailto) that the user asked the page to open in a new window, on the
// main thread. The windows open no further windows; without a handler the address goes to the default browser.
using NewWindowHandler = std::function<void(std::string_view url)>;

struct WindowSpec {
  std::string label;
  std::string url;  // a remote URL, or an embedded page as "nuvelo://localhost/<name>"
  std::string title;
  int width = 800, height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool resizable = true;
  bool visible = true;
  NavigationHandler on_navigation;  // main window only
  NewWindowHandler on_new_window;   // main window only
  // Main window only: hosts (with their subdomains) that the window's own page never requests, not even as a
  // redirect hop. Such a navigation is stopped before it is sent and put to on_navigation, which refuses it;
  // frames inside the page still load from them.
  std::vector<std::string> kept_out_hosts;
};

struct MenuItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  // Called with the chosen item's id, on the main thread, one event at a time.
  std::function<void(const std::string& id)> on_menu_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void set_tooltip(std::string text) = 0;
  virtual std::string tooltip() const = 0;
};

// The answer to one call from a page: JSON text, or an error text that the page receives as a plain string.
// Copies share one answer: the first one given counts and later ones are ignored. It may be given from any thread
// and at any later time; when every copy is gone unanswered, the page gets "no answer" instead of waiting forever.
class CommandReply {
 public:
  CommandReply() = default;
  explicit CommandReply(std::function<void(Result<std::string>)> deliver);
  void ok(std::string json) const;
  void error(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A call from a page window's script: `__SHELL__.core.invoke(command, args)`.
struct CommandCall {
  std::string window;   // label of the calling window
  std::string command;  // a page command ("get_settings") or a shell operation ("plugin:window|title")
  std::string args;     // the arguments object as JSON text
  CommandReply reply;
};
// Runs a page command on the main thread; answers false, without touching the reply, when `command` is not one
// of its commands (the channel then refuses the call as unknown). Only calls from the embedded pages of the
// `settings` and `onboarding` windows reach it.
using CommandHandler = std::function<bool(CommandCall& call)>;

struct WindowEvent {
  enum class Kind { CloseRequested, FilesDropped };
  Kind kind = Kind::CloseRequested;
  std::vector<fs::path> paths;  // FilesDropped: the dropped files, in order
  bool close_prevented = false;
  // CloseRequested: keep the window; without this the window is destroyed.
  void prevent_close() { close_prevented = true; }
};
// Receives the events of every window, on the main thread.
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

struct RunEvent {
  enum class Kind {
    Ready,   // the event loop runs; the setup hook has been called
    Opened,  // the desktop handed the program documents to open (`urls`)
    Exit,    // the event loop has ended with `exit_code`; windows and tasks are about to be closed
  };
  Kind kind = Kind::Ready;
  std::vector<std::string> urls;
  int exit_code = 0;
};
using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;

// Also the user's files (support_dir, logs_dir, clock): see base/user_files.h.
class App : public UserFiles {
 public:
  // The user's desktop folder: $HOME/Desktop, unless the desktop names another one (on Linux the XDG desktop
  // folder, which is translated on many desktops). None when no home folder can be found.
  virtual std::optional<fs::path> desktop_dir() const;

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
  // Creates the tray icon (the program's window icon) with its menu; found afterwards by `tray(spec.id)`.
  virtual Result<std::shared_ptr<Tray>> create_tray(TraySpec spec);

  // Where the shell delivers page commands, window events and run events. Set them before the windows exist.
  void set_command_handler(CommandHandler handler);
  CommandHandler command_handler() const;
  void set_window_event_handler(WindowEventHandler handler);
  WindowEventHandler window_event_handler() const;
  void set_run_event_handler(RunEventHandler handler);
  RunEventHandler run_event_handler() const;

  // Hands a notification to the desktop and returns at once; failures are ignored. Any thread.
  virtual void notify(std::string title, std::string body) = 0;
  // Opens a URL in the default browser.
  virtual Status open_url(std::string url) = 0;
  virtual void run_on_main_thread(std::function<void()> fn) = 0;
  // Queues `fn` to run on the main thread later, by itself, even when called there (run_on_main_thread may run
  // it at once): for work that must not run inside the callback that asks for it.
  virtual void post_to_main_thread(std::function<void()> fn) { run_on_main_thread(std::move(fn)); }
  // Asks the event loop to end with `code`.
  virtual Status exit(int code) = 0;

  // Starts a background task that exit stops (through the token) and joins.
  virtual void spawn(std::function<void(std::stop_token)> task) = 0;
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
  mutable std::mutex handler_mutex_;
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
  RunEventHandler run_event_handler_;
};

// The message with which the shell ends the program (exit status 101) when the setup hook answers an error.
inline std::string setup_failure_message(std::string_view error) {
  return "error while running the setup hook: " + std::string(error);
}

// Title and body through the desktop's notification service; never blocks, never fails the caller.
inline void show_notification(App& app, std::string title, std::string body) {
  app.notify(std::move(title), std::move(body));
}

}  // namespace nuvelo
