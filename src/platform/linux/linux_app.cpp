#include "platform/linux/linux_app.h"

#include <libnotify/notify.h>

#include <cstdio>

#include "base/files.h"
#include "base/post_and_wait.h"
#include "platform/command_channel.h"
#include "platform/linux/shell_internal.h"

namespace nuvelo {

using linux_shell::LinuxTray;
using linux_shell::LinuxWindow;
using linux_shell::MainThread;
using linux_shell::Notice;

namespace linux_shell {

void MainThread::post(std::function<void()> fn) const {
  if (!alive()) return;
  if (here()) {
    fn();
    return;
  }
  queue(std::move(fn));
}

void MainThread::queue(std::function<void()> fn) const {
  if (!alive()) return;
  // A queued source, never g_main_context_invoke: that runs the job on the calling thread whenever the main
  // thread happens not to hold the context at that moment.
  struct Job {
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  auto* job = new Job{std::move(fn), alive_};
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        if (j->alive->load()) j->fn();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::string notification_markup(std::string_view text) {
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

namespace {

// Runs `make` on the main thread and waits for what it made, for 30 s at most.
template <class T>
Result<T> made_on_main_thread(const MainThread& main, std::function<Result<T>()> make) {
  auto made = post_and_wait<Result<T>>([&main](std::function<void()> job) { main.post(std::move(job)); },
                                       [make = std::move(make)](std::function<void(Result<T>)> give) {
                                         give(make());
                                       },
                                       std::chrono::seconds(30));
  if (!made) return fail("the main thread did not answer");
  return std::move(*made);
}

// Why start-up ends without an X display, and what would let it go on: the program is an X11 client in every
// session, through XWayland in a Wayland one.
std::string no_display_text() {
  constexpr std::string_view kNeeded = "the program needs an X11 display or XWayland (the package xwayland)";
  const char* display = g_getenv("DISPLAY");
  if (display && *display)
    return "cannot open the display \"" + std::string(display) + "\"; " + std::string(kNeeded);
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland)
    return "cannot open the display: DISPLAY is not set, and this Wayland session has no XWayland; " +
           std::string(kNeeded);
  return "cannot open the display: DISPLAY is not set; " + std::string(kNeeded) +
         "; to run it without a screen, use xvfb-run";
}

// Where the icon file lives: the program's folder in the user's runtime folder (beside the single-instance
// socket; the session empties it at log-out), else in the user's cache folder.
fs::path icon_folder() {
  if (const char* run = g_getenv("XDG_RUNTIME_DIR"); run && *run) return fs::path(run) / kBundleId / "icons";
  return fs::path(g_get_user_cache_dir()) / kBundleId / "icons";
}

void show_notices(Receiver<Notice> notices, std::string app_name, std::string icon_path) {
  // One thread talks to the notification service, so a slow service never holds up the caller and the
  // notifications keep their order.
  if (!notify_is_initted()) notify_init(app_name.c_str());
  while (auto notice = notices.recv()) {
    const std::string body = notification_markup(notice->body);  // libnotify reads it as markup
    NotifyNotification* n = notify_notification_new(notice->title.c_str(), body.c_str(),
                                                    icon_path.empty() ? nullptr : icon_path.c_str());
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) g_clear_error(&error);  // no notification service: let it go
    g_object_unref(n);
  }
}

}  // namespace
}  // namespace linux_shell

// ---- the handle ----

LinuxApp::LinuxApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }

LinuxApp::~LinuxApp() {
  impl_->shutdown();
  impl_->main.end();
}

Result<std::unique_ptr<LinuxApp>> LinuxApp::create(std::shared_ptr<const ShellProfile> profile,
                                                   LinuxAppOptions options) {
  g_set_prgname(profile->package_id.c_str());
  g_set_application_name(profile->package_name.c_str());
  // X11 even in a Wayland session (through XWayland, which GNOME and KDE sessions run): the capture shortcut is
  // an X key grab, which Wayland has no form of. Without an X display start-up ends here.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return fail(linux_shell::no_display_text());

  auto impl = std::make_unique<Impl>(std::move(profile), options.clock_speed);
  if (impl->profile->window_icon) {
    const ShellIcon& icon = *impl->profile->window_icon;
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    impl->icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                           static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(impl->icon);
    // The tray and the notification service take icons by file name. The file has one fixed place, written
    // (atomically) only when it does not hold this icon already: a start does not wait for a disk flush, and a
    // run ended by a signal leaves nothing new behind.
    const fs::path folder = linux_shell::icon_folder();
    gchar* png = nullptr;
    gsize size = 0;
    if (create_folders(folder) &&
        gdk_pixbuf_save_to_buffer(impl->icon, &png, &size, "png", nullptr, nullptr)) {
      const fs::path path = folder / (impl->profile->package_id + ".png");
      const std::string_view bytes(png, size);
      const auto held = read_file(path);
      if ((held && *held == bytes) || write_file_atomic(path, bytes, 0600, true)) {
        impl->icon_folder = folder.string();
        impl->icon_path = path.string();
      }
    }
    g_free(png);
  }

  auto [sender, receiver] = make_channel<Notice>();
  impl->notices = std::move(sender);
  impl->notifier = std::jthread(linux_shell::show_notices, std::move(receiver), impl->profile->package_name,
                                impl->icon_path);
  return std::unique_ptr<LinuxApp>(new LinuxApp(std::move(impl)));
}

std::optional<fs::path> LinuxApp::desktop_dir() const {
  // The XDG desktop folder (user-dirs.dirs), translated on many desktops ("שולחן העבודה"). GLib's own fall-back
  // is its cached home's "Desktop"; ours follows HOME as the other per-user folders do.
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  if (dir && *dir && fs::path(dir) != fs::path(g_get_home_dir()) / "Desktop") return fs::path(dir);
  return App::desktop_dir();
}
const Clock& LinuxApp::clock() const { return impl_->clock; }

int LinuxApp::run(std::function<Status(App&)> setup) {
  if (!impl_->exit_requested) {
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    struct Ready {
      LinuxApp* app;
      std::function<Status(App&)> setup;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* ready = static_cast<Ready*>(data);
          LinuxApp& app = *ready->app;
          if (ready->setup) {
            if (auto status = ready->setup(app); !status) {
              std::fprintf(stderr, "%s\n", setup_failure_message(status.error()).c_str());
              (void)app.exit(101);
              return G_SOURCE_REMOVE;
            }
          }
          if (auto handler = app.run_event_handler()) handler(app, RunEvent{RunEvent::Kind::Ready, {}, 0});
          return G_SOURCE_REMOVE;
        },
        new Ready{this, std::move(setup)}, [](gpointer data) { delete static_cast<Ready*>(data); });
    g_main_loop_run(impl_->loop);
    g_main_loop_unref(impl_->loop);
    impl_->loop = nullptr;
  }
  const int code = impl_->exit_code;
  if (auto handler = run_event_handler()) handler(*this, RunEvent{RunEvent::Kind::Exit, {}, code});
  impl_->shutdown();
  return code;
}

Status LinuxApp::exit(int code) {
  if (!impl_->main.alive()) return fail("the application has ended");
  if (!impl_->exit_requested.exchange(true)) impl_->exit_code = code;
  impl_->main.post([impl = impl_.get()] {
    if (impl->loop) g_main_loop_quit(impl->loop);
  });
  return {};
}

void LinuxApp::run_on_main_thread(std::function<void()> fn) { impl_->main.post(std::move(fn)); }

void LinuxApp::post_to_main_thread(std::function<void()> fn) { impl_->main.queue(std::move(fn)); }

void LinuxApp::spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(impl_->tasks_mutex);
  if (!impl_->accepting_tasks) return;
  // Tasks that have ended are joined here, so a long run does not pile up finished threads.
  std::erase_if(impl_->tasks, [](const Impl::Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  impl_->tasks.push_back(Impl::Task{
      std::jthread([task = std::move(task), done](std::stop_token stop) {
        try {
          task(stop);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "a background task ended: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "a background task ended\n");
        }
        done->store(true);
      }),
      done});
}

void LinuxApp::notify(std::string title, std::string body) {
  std::lock_guard lock(impl_->notices_mutex);
  impl_->notices.send(Notice{std::move(title), std::move(body)});
}

Status LinuxApp::open_url(std::string url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "cannot open " + url;
    g_clear_error(&error);
    return fail(text);
  }
  return {};
}

std::shared_ptr<Window> LinuxApp::window(std::string_view label) {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> LinuxApp::create_window(WindowSpec spec) {
  if (!impl_->main.here()) {
    // Windows are made on the main thread; the caller waits for it, so it must not hold the main thread up.
    return linux_shell::made_on_main_thread<std::shared_ptr<Window>>(
        impl_->main, [this, spec]() mutable { return create_window(std::move(spec)); });
  }
  if (!impl_->main.alive() || impl_->shut_down) return fail("the application has ended");
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->windows.contains(spec.label)) return fail("a window labelled " + spec.label + " already exists");
  }
  const bool page_window = spec.url.starts_with(linux_shell::kPageOrigin);
  auto window = std::make_shared<LinuxWindow>(*impl_, spec, page_window);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->windows[spec.label] = window;
  }
  if (spec.visible) {
    window->build(spec);
  } else {
    // Nothing of a hidden window shows, so its web view (the web engine's context, processes and page load, the
    // better part of a second at start) can wait until the tray is on the bus or the window is first used.
    window->defer_build(std::move(spec));
    impl_->build_when_trays_settled(window);
  }
  return std::shared_ptr<Window>(window);
}

std::shared_ptr<Tray> LinuxApp::tray(std::string_view id) {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->trays.find(id);
  return it == impl_->trays.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Tray>> LinuxApp::create_tray(TraySpec spec) {
  if (!impl_->main.here()) {
    return linux_shell::made_on_main_thread<std::shared_ptr<Tray>>(
        impl_->main, [this, spec]() mutable { return create_tray(std::move(spec)); });
  }
  if (impl_->shut_down) return fail("the application has ended");
  if (impl_->icon_path.empty()) return fail("no icon for the tray");
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->trays.contains(spec.id)) return fail("a tray icon with id " + spec.id + " already exists");
  }
  const std::string id = spec.id;
  auto tray = std::make_shared<LinuxTray>(impl_->main, std::move(spec));
  ++impl_->trays_settling;
  auto built = tray->build(impl_->icon_folder, impl_->profile->package_id, [impl = impl_.get()] {
    if (--impl->trays_settling == 0) impl->main.queue([impl] { impl->build_unbuilt(); });
  });
  if (!built) return fail(built.error());
  std::lock_guard lock(impl_->mutex);
  impl_->trays[id] = tray;
  return std::shared_ptr<Tray>(tray);
}

void LinuxApp::evaluate_script(std::string_view label, std::string body,
                               std::function<void(Result<std::string>)> done) {
  impl_->main.post([impl = impl_.get(), label = std::string(label), body = std::move(body),
                    done = std::move(done)]() mutable {
    std::shared_ptr<LinuxWindow> window;
    {
      std::lock_guard lock(impl->mutex);
      if (auto it = impl->windows.find(label); it != impl->windows.end()) window = it->second;
    }
    if (window) window->build_pending();
    if (!window || !window->view()) {
      done(fail("no window " + label));
      return;
    }
    auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        window->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> cb(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result,
                                                                                 &error);
          if (!value) {
            std::string text = error ? error->message : "script failed";
            g_clear_error(&error);
            (*cb)(fail(text));
            return;
          }
          char* text = jsc_value_to_string(value);
          std::string answer = text ? text : "";
          g_free(text);
          g_object_unref(value);
          (*cb)(std::move(answer));
        },
        callback);
  });
}

// ---- the state behind the handle ----

WebKitWebContext* LinuxApp::Impl::web_context(bool for_pages) {
  WebKitWebContext*& slot = for_pages ? page_context : remote_context;
  if (slot) return slot;
  if (for_pages) {
    // The embedded pages keep nothing on disk, and only this context knows their scheme: a remote site cannot
    // load them even by address.
    slot = webkit_web_context_new_ephemeral();
    auto* pages = new std::shared_ptr<const ShellProfile>(profile);
    webkit_web_context_register_uri_scheme(
        slot, linux_shell::kPageScheme,
        [](WebKitURISchemeRequest* request, gpointer data) {
          const auto& shell = **static_cast<std::shared_ptr<const ShellProfile>*>(data);
          const std::string uri = webkit_uri_scheme_request_get_uri(request);
          const char* raw_path = webkit_uri_scheme_request_get_path(request);
          std::string_view path = raw_path ? raw_path : "";
          if (path.starts_with('/')) path.remove_prefix(1);
          std::optional<ServedPage> page;
          if (uri.starts_with(linux_shell::kPageOrigin) && shell.find_page) page = shell.find_page(path);
          if (!page) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "page not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
          }
          GInputStream* stream = g_memory_input_stream_new_from_data(page->bytes.data(),
                                                                     static_cast<gssize>(page->bytes.size()), nullptr);
          WebKitURISchemeResponse* response =
              webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->bytes.size()));
          webkit_uri_scheme_response_set_status(response, 200, nullptr);
          webkit_uri_scheme_response_set_content_type(response, std::string(page->content_type).c_str());
          webkit_uri_scheme_request_finish_with_response(request, response);
          g_object_unref(response);
          g_object_unref(stream);
        },
        pages, [](gpointer data) { delete static_cast<std::shared_ptr<const ShellProfile>*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(slot);
    webkit_security_manager_register_uri_scheme_as_local(security, linux_shell::kPageScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, linux_shell::kPageScheme);
    webkit_web_context_set_cache_model(slot, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  } else {
    // Remote sites keep their cookies and storage in the program's support folder, so a signed-in window stays
    // signed in across restarts.
    if (auto support = app->support_dir()) {
      const std::string data = (*support / "webview").string();
      const std::string cache = (*support / "webview-cache").string();
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      slot = webkit_web_context_new_with_website_data_manager(manager);
      g_object_unref(manager);
      const std::string cookies = (*support / "webview" / "cookies.sqlite").string();
      webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(slot), cookies.c_str(),
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    } else {
      slot = webkit_web_context_new_ephemeral();
    }
  }
  webkit_web_context_set_sandbox_enabled(slot, TRUE);
  return slot;
}

void LinuxApp::Impl::forget_window(const LinuxWindow* window) {
  std::shared_ptr<LinuxWindow> last;  // released outside the lock
  std::lock_guard lock(mutex);
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->second.get() == window) {
      last = std::move(it->second);
      windows.erase(it);
      break;
    }
  }
}

void LinuxApp::Impl::build_when_trays_settled(const std::shared_ptr<linux_shell::LinuxWindow>& window) {
  unbuilt.push_back(window);
  // Looked at once the current work (the setup hook, which builds the tray next) is done: a tray still settling
  // then builds the window when it has settled.
  main.queue([this] {
    if (trays_settling == 0) build_unbuilt();
  });
}

void LinuxApp::Impl::build_unbuilt() {
  if (shut_down) return;
  auto waiting = std::move(unbuilt);
  unbuilt.clear();
  for (auto& weak : waiting) {
    if (auto window = weak.lock()) window->build_pending();
  }
}

void LinuxApp::Impl::shutdown() {
  if (shut_down) return;
  shut_down = true;

  std::vector<std::shared_ptr<LinuxWindow>> open_windows;
  std::vector<std::shared_ptr<LinuxTray>> open_trays;
  {
    std::lock_guard lock(mutex);
    for (auto& [label, w] : windows) open_windows.push_back(w);
    for (auto& [id, t] : trays) open_trays.push_back(t);
    trays.clear();
  }
  for (auto& w : open_windows) w->destroy();
  for (auto& t : open_trays) t->destroy();

  // Stop the tasks and wait for them while still serving the main thread: a task may be waiting for work it
  // posted there.
  std::list<Task> stopping;
  {
    std::lock_guard lock(tasks_mutex);
    accepting_tasks = false;
    stopping.swap(tasks);
  }
  for (auto& t : stopping) t.thread.request_stop();
  // A task caught where no stop reaches it (a system call that does not come back) must not hold the exit for
  // good: after a grace period it is left behind and the program ends without it.
  const auto give_up = std::chrono::steady_clock::now() + clock.real(std::chrono::seconds(10));
  for (auto& t : stopping) {
    while (!t.done->load() && std::chrono::steady_clock::now() < give_up) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!t.done->load()) {
      std::fprintf(stderr, "a background task did not stop; exiting without it\n");
      t.thread.detach();
    }
  }
  stopping.clear();

  {
    std::lock_guard lock(notices_mutex);
    notices.reset();
  }
  if (notifier.joinable()) notifier.join();

  // Let WebKit finish tearing the views down before their contexts go.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (page_context) g_object_unref(page_context);
  if (remote_context) g_object_unref(remote_context);
  page_context = remote_context = nullptr;
  if (icon) g_object_unref(icon);
  icon = nullptr;
}

}  // namespace nuvelo
