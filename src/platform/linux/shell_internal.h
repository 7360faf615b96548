#pragma once
// Internals of the Linux application handle, shared by its source files. GTK and WebKit are used on the main
// thread only; every public entry point that may be called from elsewhere posts its work there.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "platform/linux/linux_app.h"

namespace nuvelo::linux_shell {

inline constexpr std::string_view kPageOrigin = "nuvelo://localhost/";
inline constexpr const char* kPageScheme = "nuvelo";
inline constexpr const char* kBridgeWorld = "nuvelo-bridge";
inline constexpr const char* kBridgeHandler = "nuvelo";

// Posts work to the main thread. Jobs of an application handle that has been destroyed are dropped.
class MainThread {
 public:
  MainThread() : id_(std::this_thread::get_id()), alive_(std::make_shared<std::atomic<bool>>(true)) {}
  bool here() const { return std::this_thread::get_id() == id_; }
  bool alive() const { return alive_->load(); }
  void end() const { alive_->store(false); }
  // On the main thread the job runs at once; elsewhere it is queued on the default main context.
  void post(std::function<void()> fn) const;
  // Always queued, also on the main thread: for work that must not run inside the caller's own callback.
  void queue(std::function<void()> fn) const;

 private:
  std::thread::id id_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

class LinuxWindow final : public Window, public std::enable_shared_from_this<LinuxWindow> {
 public:
  LinuxWindow(LinuxApp::Impl& shell, WindowSpec spec, bool page_window);
  ~LinuxWindow() override;

  std::string label() const override { return label_; }
  void show() override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  void navigate(std::string url) override;
  void close() override;
  void cookies_for(std::string url, std::function<void(std::optional<std::vector<Cookie>>)> done) override;
  std::string title() const override { return title_; }

  // Main thread only.
  void build(const WindowSpec& spec);
  // Keeps `spec` and builds the window when it is first used or when build_pending is called, whichever comes
  // first: a hidden window's web view and page load can wait until the tray is on the bus.
  void defer_build(WindowSpec spec);
  void build_pending();
  void destroy();
  WebKitWebView* view() const { return view_; }
  bool page_window() const { return page_window_; }
  // Whether the window shows one of the embedded pages right now.
  bool shows_local_page() const;

 private:
  void post(std::function<void(LinuxWindow&)> fn, bool queued = false);
  void emit_event(WindowEvent& event);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_page_closed(WebKitWebView*, gpointer self);
  void begin_close();
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError*, gpointer self);
  bool judge_top_navigation(const std::string& uri);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                           gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);

  void load(const std::string& uri);
  void compile_kept_out_rule(const std::vector<std::string>& hosts);
  // Compiles the rule into `folder`; a failure there tries the private runtime folder next, unless this was it.
  void save_kept_out_rule(const fs::path& folder, bool last_folder);
  bool kept_out(const std::string& uri) const;
  bool allow_navigation(const std::string& uri);
  void open_elsewhere(const std::string& uri, bool user_action);
  void open_new_window(const std::string& uri, bool user_action);

  LinuxApp::Impl& shell_;
  MainThread main_;
  const std::string label_;
  const std::string title_;
  const bool page_window_;
  NavigationHandler on_navigation_;
  NewWindowHandler on_new_window_;
  std::string judged_uri_;   // the address of the top frame's load in progress, once judged
  std::string refused_uri_;  // the last address the navigation handler refused
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // Until the rule that keeps hosts out is in place, the window loads nothing: the last address asked for waits.
  bool rule_pending_ = false;
  std::string waiting_uri_;
  std::vector<std::string> kept_out_patterns_;  // the addresses the rule stops in the top frame
  WebKitUserContentFilter* kept_out_filter_ = nullptr;  // the compiled rule, once WebKit has it
  std::vector<std::string> redirect_hops_;      // redirects asked about since the top frame's load started
  std::optional<WindowSpec> pending_spec_;
  bool awaiting_drop_ = false;
  bool closing_ = false;
  std::shared_ptr<LinuxWindow> closing_hold_;  // keeps this alive from the close until GTK destroys the window
};

class LinuxTray final : public Tray, public std::enable_shared_from_this<LinuxTray> {
 public:
  LinuxTray(MainThread main, TraySpec spec) : main_(std::move(main)), spec_(std::move(spec)), tooltip_(spec_.tooltip) {}
  ~LinuxTray() override;
  void set_tooltip(std::string text) override;
  std::string tooltip() const override;

  // Main thread only. `settled` runs once, when the indicator has registered with the desktop's tray or found
  // that there is none (or, failing word of either, after a few seconds).
  Status build(const std::string& icon_folder, const std::string& icon_name, std::function<void()> settled);
  void destroy();

 private:
  static void on_item(GtkMenuItem* item, gpointer self);
  void settle();
  std::function<void()> settled_;

  MainThread main_;
  TraySpec spec_;
  mutable std::mutex mutex_;
  std::string tooltip_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

struct Notice {
  std::string title;
  std::string body;
};

// Notification servers may read a body as markup: GLib's escaping, so a file name shows as it is and never as
// markup ('&', '<' and '>' become entities, and so do the quotes).
std::string notification_markup(std::string_view text);

}  // namespace nuvelo::linux_shell

namespace nuvelo {

struct LinuxApp::Impl {
  LinuxApp* app = nullptr;
  std::shared_ptr<const ShellProfile> profile;
  Clock clock;
  linux_shell::MainThread main;

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<linux_shell::LinuxWindow>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<linux_shell::LinuxTray>, std::less<>> trays;

  // Hidden windows waiting for their web view, built once no tray is still settling: the tray registers first.
  std::vector<std::weak_ptr<linux_shell::LinuxWindow>> unbuilt;
  int trays_settling = 0;

  WebKitWebContext* page_context = nullptr;    // embedded pages: ephemeral, knows the page scheme
  WebKitWebContext* remote_context = nullptr;  // remote sites: persistent cookies, no page scheme
  GdkPixbuf* icon = nullptr;
  std::string icon_folder;  // holds the icon as a file, for the tray and notifications
  std::string icon_path;

  GMainLoop* loop = nullptr;
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mutex;
  std::list<Task> tasks;
  bool accepting_tasks = true;

  std::mutex notices_mutex;
  Sender<linux_shell::Notice> notices;
  std::jthread notifier;

  bool shut_down = false;

  Impl(std::shared_ptr<const ShellProfile> p, double clock_speed) : profile(std::move(p)), clock(clock_speed) {}

  WebKitWebContext* web_context(bool for_pages);
  void forget_window(const linux_shell::LinuxWindow* window);
  void build_when_trays_settled(const std::shared_ptr<linux_shell::LinuxWindow>& window);
  void build_unbuilt();
  void shutdown();
};

}  // namespace nuvelo
