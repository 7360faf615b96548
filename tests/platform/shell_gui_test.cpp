// The Linux application handle driven for real: WebKitGTK windows on a virtual display, the tray's menu and the
// notifications on a private session bus, pages on a local HTTP server standing in for remote sites.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "gui_app.h"
#include "main/tray_menu.h"
#include "runtime/windows.h"

// When started with NUVELO_TEST_DRAG_SOURCE=<file URI>, this program is no test run but another desktop program
// that offers that file for dragging, from a window at (900, 0), until a drag ends or 30 s have passed.
[[maybe_unused]] const bool drag_source_process = [] {
  // Runs at static initialisation in every process of this binary; without the variable it returns
  // false at once and the tests start normally.
  const char* uri = std::getenv("NUVELO_TEST_DRAG_SOURCE");
  if (!uri) return false;
  // Null arguments are enough here because this process only shows one window and never reads the
  // command line.
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_move(GTK_WINDOW(window), 900, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  // The drag offers one target type, text/uri-list, with flags and info 0; the data handler below
  // ignores the info value.
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  // Pressing button 1 on the event box starts a drag that offers only a copy.
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  using DataGet = void (*)(GtkWidget*, GdkDragContext*, GtkSelectionData*, guint, guint, gpointer);
  // Captureless lambdas convert to plain function pointers, which G_CALLBACK needs; the URI
  // arrives as the signal's user data.
  const DataGet give_uri = [](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer u) {
    // gtk_selection_data_set_uris takes a null-terminated array, so the single URI is followed by
    // nullptr.
    gchar* uris[] = {static_cast<gchar*>(u), nullptr};
    gtk_selection_data_set_uris(data, uris);
  };
  using DragEnd = void (*)(GtkWidget*, GdkDragContext*, gpointer);
  const DragEnd end = [](GtkWidget*, GdkDragContext*, gpointer) { gtk_main_quit(); };
  // The getenv pointer stays valid for the life of this process, so it can be passed as user data
  // without a copy.
  g_signal_connect(area, "drag-data-get", G_CALLBACK(give_uri), const_cast<char*>(uri));
  g_signal_connect(area, "drag-end", G_CALLBACK(end), nullptr);
  // Fallback so that a drag which never starts or ends cannot leave this process running forever.
  g_timeout_add_seconds(30, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  // _Exit ends the process without returning from the initialiser, so no destructors, atexit
  // handlers or gtest run in the drag-source process.
  std::_Exit(0);
}();

namespace nuvelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GuiApp;

// A stand-in for remote sites: every path answers a small page, and every request is recorded.
class RemoteSite {
 public:
  RemoteSite() {
    // The pattern ".*" matches every path, so any address on this server answers with the same
    // page.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's own threads while the test reads paths() from the main
        // thread, so every access takes the mutex.
        std::lock_guard lock(mutex_);
        paths_.push_back(req.path);
      }
      res.set_content("<!doctype html><title>remote</title><a id=x href='/next'>next</a>", "text/html");
    });
    // Binding to port 0 lets the system pick a free port; url() builds addresses from it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The server is already bound here, so url() is usable before listen_after_bind has even
    // started.
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  // stop() runs in the destructor body, before the members are destroyed; thread_ is declared
  // last, so it is joined first and its join returns because listening has ended.
  ~RemoteSite() { server_.stop(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy taken under the lock, so callers can inspect it while the server keeps
  // recording.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  bool was_asked_for(std::string_view path) const {
    const auto all = paths();
    return std::ranges::find(all, path) != all.end();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::jthread thread_;
};

// Remote windows start hidden; tests that need a drop target or a visible window set visible
// afterwards.
WindowSpec remote_window(std::string label, std::string url) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = "remote " + spec.label;
  spec.visible = false;
  return spec;
}

WindowSpec page_window(std::string label, std::string page = "settings.html") {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = page_url(page);
  spec.title = "page " + spec.label;
  return spec;
}

// The script of an async function that calls the channel and reports how the promise settled.
std::string invoke_script(std::string_view command, std::string_view args = "{}") {
  // The command is placed inside single quotes without escaping and args is pasted in as a
  // JavaScript expression. A resolved call gives "ok:" plus JSON, a rejection gives typeof and the
  // value, so a refusal rejected with a plain string reads like "string:Command x not allowed by
  // ACL".
  return "try { const v = await __SHELL__.core.invoke('" + std::string(command) + "', " + std::string(args) +
         "); return 'ok:' + JSON.stringify(v); } catch (e) { return typeof e + ':' + e; }";
}

std::vector<GtkWindow*> toplevels_titled(std::string_view title) {
  std::vector<GtkWindow*> found;
  // Lists every toplevel GTK window of this process, including ones the app built; the list is
  // freed, the windows are not.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    // Exact match only: "Nuvelo" does not match "Nuvelo — …", which lets tests tell the onboarding
    // and settings windows apart.
    if (t && title == t) found.push_back(GTK_WINDOW(l->data));
  }
  g_list_free(all);
  return found;
}

// ---- the command channel of the page windows ----

TEST(PageWindow, ShellOperationsAnswerAndRefusalsRejectWithThePlainText) {
  GuiApp gui;
  show_settings_window(gui.app());
  // The window is built asynchronously, so every eval waits for the page to be loaded in that
  // window first.
  ASSERT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/settings.html"));
  const struct {
    std::string script, answer;
  } cases[] = {
      {invoke_script("plugin:app|name"), "ok:\"Nuvelo Desktop\""},
      {invoke_script("plugin:app|version"), "ok:\"0.4.3\""},
      {invoke_script("plugin:app|identifier"), "ok:\"io.nuvelo.desktop\""},
      {invoke_script("plugin:window|title"), "ok:\"Nuvelo — הגדרות\""},
      {invoke_script("plugin:window|set_title", "{value: 'x'}"),
       "string:Command plugin:window|set_title not allowed by ACL"},
      {invoke_script("plugin:dialog|open"), "string:Command plugin:dialog|open not allowed by ACL"},
      {invoke_script("plugin:menu|new"), "string:Command plugin:menu|new not available"},
      {invoke_script("get_settings"), "string:Command get_settings not found"},  // no page-command handler yet
      // The namespaces reach the same operations.
      {"return await __SHELL__.window.getCurrentWindow().title();", "Nuvelo — הגדרות"},
      {"return await __SHELL__.app.version();", "0.4.3"},
      {"try { await __SHELL__.opener.openUrl({url: 'https://example.com'}); return 'opened'; }"
       " catch (e) { return e; }",
       "Command plugin:opener|open_url not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto r = gui.eval("settings", c.script);
    // An eval failure (timeout, script error) is different from a rejected invoke, which still
    // yields a string answer.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.answer) << c.script;
  }
  // The refused openUrl in the last case must not have reached the browser.
  EXPECT_TRUE(testing::browser_opened_urls().empty());
}

TEST(PageWindow, ShellObjectHasItsNamespacesAndTheyCannotBeReplaced) {
  GuiApp gui;
  show_onboarding_window(gui.app());
  ASSERT_TRUE(gui.wait_for_page("onboarding", "nuvelo://localhost/onboarding.html"));
  auto keys = gui.eval("onboarding", "return Object.keys(__SHELL__).sort().join(',');");
  ASSERT_TRUE(keys) << keys.error();
  // The list is sorted, so any added or removed namespace changes this string.
  EXPECT_EQ(*keys,
            "app,autostart,core,dialog,dpi,event,globalShortcut,image,menu,mocks,notification,opener,path,tray,"
            "updater,webview,webviewWindow,window");
  // Each assignment may throw or be silently ignored; the test only requires that afterwards the
  // namespace and invoke are still the originals.
  auto fixed = gui.eval("onboarding",
                        "const before = __SHELL__.core.invoke;"
                        "try { __SHELL__.opener = 1; } catch (_) {}"
                        "try { window.__SHELL__ = {}; } catch (_) {}"
                        "try { __SHELL__.core.invoke = () => 1; } catch (_) {}"
                        "return String(typeof __SHELL__.opener === 'object' && __SHELL__.core.invoke === before);");
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(*fixed, "true");
}

TEST(PageWindow, PageCommandsReachTheHandlerWithTheWindowAndArguments) {
  GuiApp gui;
  std::mutex mutex;
  std::vector<std::string> seen;
  // Declared after gui, so at the end of the test the worker threads are joined before gui is
  // destroyed and their late replies still reach a live app.
  std::vector<std::jthread> workers;
  gui.app().set_command_handler([&](CommandCall& call) {
    if (call.command == "echo") {
      {
        std::lock_guard lock(mutex);
        seen.push_back(call.window + " " + call.args);
      }
      // Answered later, from another thread, as the waiting commands do.
      workers.emplace_back([reply = call.reply, args = call.args] {
        std::this_thread::sleep_for(50ms);
        reply.ok(args);
      });
      // Returning true means the command is taken even though no answer has been given yet.
      return true;
    }
    if (call.command == "save_api_key") {
      call.reply.error("המפתח ריק");
      return true;
    }
    // The page then rejects with the string "no answer" instead of hanging.
    if (call.command == "forget") return true;  // drops the reply: the page must not wait forever
    // Returning false makes the shell reject with "Command … not found", as the case-sensitive
    // "Echo" shows.
    return false;
  });
  show_settings_window(gui.app());
  ASSERT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/settings.html"));
  const struct {
    std::string script, answer;
  } cases[] = {
      {invoke_script("echo", "{key: 'שלום \"x\"', n: [1, null]}"), "ok:{\"key\":\"שלום \\\"x\\\"\",\"n\":[1,null]}"},
      {invoke_script("echo"), "ok:{}"},
      {invoke_script("save_api_key", "{key: ' '}"), "string:המפתח ריק"},
      {invoke_script("forget"), "string:no answer"},
      {invoke_script("Echo"), "string:Command Echo not found"},
  };
  for (const auto& c : cases) {
    auto r = gui.eval("settings", c.script);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.answer) << c.script;
  }
  std::lock_guard lock(mutex);
  // Only the two echo calls are recorded, in order, each as the window label plus the arguments as
  // JSON text.
  EXPECT_EQ(seen, (std::vector<std::string>{"settings {\"key\":\"שלום \\\"x\\\"\",\"n\":[1,null]}", "settings {}"}));
}

TEST(PageWindow, APageCommandMayCloseItsOwnWindowAndOpenAnother) {
  GuiApp gui;
  gui.app().set_command_handler([&](CommandCall& call) {
    if (call.command != "finish_onboarding") return false;
    // The handler closes the window that sent the command before it replies; the reply must not
    // break with its window gone.
    if (auto window = gui.app().window(call.window)) window->close();
    show_settings_window(gui.app());
    call.reply.ok("null");
    return true;
  });
  show_onboarding_window(gui.app());
  ASSERT_TRUE(gui.wait_for_page("onboarding", "nuvelo://localhost/onboarding.html"));
  // The invoke is not awaited, because the window that would receive the answer closes.
  auto r = gui.eval("onboarding", "__SHELL__.core.invoke('finish_onboarding', {}); return 'sent';");
  ASSERT_TRUE(r) << r.error();
  // Closing is asynchronous: the label is only released after the loop has turned.
  ASSERT_TRUE(gui.pump_until([&] { return gui.app().window("onboarding") == nullptr; }));
  ASSERT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/settings.html"));
}

TEST(PageWindow, AWindowWithAnotherLabelGetsNothing) {
  GuiApp gui;
  bool handler_called = false;
  // The assignment yields true, so the handler would also claim the command if it were ever
  // called.
  gui.app().set_command_handler([&](CommandCall&) { return handler_called = true; });
  ASSERT_TRUE(gui.app().create_window(page_window("settings2")));
  ASSERT_TRUE(gui.wait_for_page("settings2", "nuvelo://localhost/settings.html"));
  // The page is the one settings uses, but rights follow the window label, so "settings2" is
  // refused both shell and page commands.
  for (const auto& [command, answer] : std::vector<std::pair<std::string, std::string>>{
           {"plugin:app|name", "string:Command plugin:app|name not allowed by ACL"},
           {"plugin:window|title", "string:Command plugin:window|title not allowed by ACL"},
           {"get_settings", "string:Command get_settings not allowed in this window"},
       }) {
    auto r = gui.eval("settings2", invoke_script(command));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, answer);
  }
  EXPECT_FALSE(handler_called);
}

TEST(PageWindow, PagesAreServedFromTheTableOnlyWithoutSecurityPolicy) {
  GuiApp gui;
  ASSERT_TRUE(gui.app().create_window(page_window("settings", "settings")));  // no extension: the ".html" step
  ASSERT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/settings"));
  auto r = gui.eval("settings",
                    "const s = document.createElement('script'); s.textContent = 'window.inlineRan = true;';"
                    "document.head.appendChild(s);"
                    "return [document.title, document.characterSet, String(window.inlineRan)].join('|');");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Nuvelo — הגדרות|UTF-8|true");  // inline script runs: no content security policy

  // Nothing outside the table is served: not a missing page, not the source folder, not another host.
  const std::string source_page = fs::path(NUVELO_SOURCE_DIR).string() + "/pages/settings.html";
  // Each refused address must end in a completed document with no bridge and an empty title; the
  // root, "..", a climb out of the table and the real source file are all refused.
  for (const std::string& url : std::vector<std::string>{"nuvelo://localhost/missing.html", "nuvelo://localhost/", "nuvelo://localhost/..",
                                "nuvelo://localhost/../pages/settings.html", "nuvelo://localhost" + source_page}) {
    gui.app().window("settings")->navigate(url);
    ASSERT_TRUE(gui.pump_until([&] {
      // Each probe is given 5 s and the whole wait 20 s; a failed eval simply counts as not yet
      // done.
      auto shown = gui.eval("settings", "return document.readyState + ' ' + typeof window.__SHELL__;", 5s);
      return shown && *shown == "complete undefined";
    }, 20s)) << url;
    r = gui.eval("settings", "return document.title;");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "") << url;
    // Returning to a page with the bridge before the next address means the next probe cannot pass
    // on the previous error page.
    gui.app().window("settings")->navigate(page_url("onboarding.html"));
    ASSERT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/onboarding.html")) << url;
  }
  gui.app().window("settings")->navigate("nuvelo://elsewhere/settings.html");  // not even tried
  gui.pump_for(1000ms);
  // After a second the window still shows onboarding, so the other host was not loaded.
  EXPECT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/onboarding.html", 5s));
}

TEST(PageWindow, NeverShowsRemoteContent) {
  GuiApp gui;
  RemoteSite site;
  show_settings_window(gui.app());
  ASSERT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/settings.html"));

  // A remote frame is not loaded; a script navigation away is refused.
  auto r = gui.eval("settings",
                    "const f = document.createElement('iframe'); f.src = '" + site.url("/frame") + "';"
                    "document.body.appendChild(f);"
                    "location.href = '" + site.url("/away") + "'; return 'done';");
  ASSERT_TRUE(r) << r.error();
  // Gives the frame and the navigation time to have reached the server if they were going to.
  gui.pump_for(1500ms);
  EXPECT_FALSE(site.was_asked_for("/frame"));
  EXPECT_FALSE(site.was_asked_for("/away"));
  EXPECT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/settings.html", 5s));

  // A link the user follows opens in the browser instead, as does window.open.
  gui.app().window("settings")->navigate(site.url("/navigate"));
  r = gui.eval("settings", "const a = document.createElement('a'); a.href = '" + site.url("/link") + "';"
                           "document.body.appendChild(a); a.click(); return 'clicked';");
  ASSERT_TRUE(r) << r.error();
  // At least one opening is awaited, then the extra 500 ms catches any second, unwanted opening.
  ASSERT_TRUE(gui.pump_until([] { return testing::browser_opened_urls().size() >= 1; }, 20s));
  gui.pump_for(500ms);
  EXPECT_EQ(testing::browser_opened_urls(), std::vector<std::string>{site.url("/link")});
  // No path at all reached the server: frame, script navigation, programmatic navigation and the
  // clicked link.
  EXPECT_TRUE(site.paths().empty());
  EXPECT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/settings.html", 5s));
}

// ---- the main window ----

TEST(MainWindow, GetsNoBridgeAndCannotLoadTheEmbeddedPages) {
  GuiApp gui;
  RemoteSite site;
  std::vector<std::string> asked;
  WindowSpec spec = remote_window("main", site.url("/"));
  // Every URL the window asks about is recorded; only URLs containing "/blocked" are refused.
  spec.on_navigation = [&](std::string_view url) {
    asked.emplace_back(url);
    return url.find("/blocked") == std::string_view::npos;
  };
  // Made from another thread, which waits while the main thread builds it.
  std::optional<Result<std::shared_ptr<Window>>> made;
  std::atomic<bool> ready = false;
  std::jthread maker([&] {
    made = gui.app().create_window(std::move(spec));
    ready = true;
  });
  // create_window from another thread needs the main loop turning to finish, so the main thread
  // pumps instead of joining first.
  ASSERT_TRUE(gui.pump_until([&] { return ready.load(); }));
  maker.join();
  // made is an optional around a Result, so *made is the Result and **made the window.
  ASSERT_TRUE(*made) << made->error();
  EXPECT_EQ((**made)->label(), "main");
  ASSERT_TRUE(gui.wait_for_page("main", site.url("/")));

  // Neither the bridge object nor the WebKit message handler named nuvelo is present in a remote
  // page.
  auto r = gui.eval("main", "return [typeof window.__SHELL__, typeof (window.webkit && window.webkit.messageHandlers"
                            " && window.webkit.messageHandlers.nuvelo)].join(',');");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "undefined,undefined");

  // The embedded pages are out of reach, by navigation and by fetch.
  gui.app().window("main")->navigate(page_url("settings.html"));
  gui.pump_for(1000ms);
  // The navigation to the embedded page is ignored and the window keeps the site's root page.
  EXPECT_TRUE(gui.wait_for_page("main", site.url("/"), 5s));
  r = gui.eval("main", "try { await fetch('nuvelo://localhost/settings.html'); return 'served'; }"
                       " catch (e) { return 'refused'; }");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "refused");

  // The navigation handler decides the rest of the window's own navigations: a refused one is stopped as it
  // starts, and the window keeps its page.
  gui.app().window("main")->navigate(site.url("/blocked"));
  // Waits until the handler has been asked about /blocked; the refusal must then leave location at
  // the root.
  ASSERT_TRUE(gui.pump_until([&] { return std::ranges::find(asked, site.url("/blocked")) != asked.end(); }));
  EXPECT_EQ(gui.eval("main", "return location.href;").value_or(""), site.url("/"));
  gui.app().window("main")->navigate(site.url("/next"));
  ASSERT_TRUE(gui.wait_for_page("main", site.url("/next")));
  EXPECT_NE(std::ranges::find(asked, site.url("/next")), asked.end());

  // window.open is no navigation of the window: the handler is not asked, and the address goes to the browser
  // (WebKit counts a script the program runs as the user's gesture).
  const size_t asked_before = asked.size();
  r = gui.eval("main", "window.open('" + site.url("/popup") + "'); return 'ok';");
  ASSERT_TRUE(r) << r.error();
  // A non-zero count converts to true, so this waits until the browser got the popup address.
  ASSERT_TRUE(gui.pump_until([&] { return std::ranges::count(testing::browser_opened_urls(), site.url("/popup")); }));
  EXPECT_EQ(asked.size(), asked_before);
  EXPECT_FALSE(site.was_asked_for("/popup"));
  EXPECT_EQ(gui.eval("main", "return location.href;").value_or(""), site.url("/next"));
}

TEST(MainWindow, CookiesOfItsWebView) {
  GuiApp gui;
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    // HttpOnly keeps the cookie out of document.cookie, so it can only be read through the web
    // view's cookie store.
    res.set_header("Set-Cookie", "__Secure-next-auth.session-token=abc; Path=/; HttpOnly");
    res.set_content("<title>signed in</title>", "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::jthread listener([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  ASSERT_TRUE(gui.app().create_window(remote_window("main", url)));
  ASSERT_TRUE(gui.wait_for_page("main", url));
  // The outer optional says the callback has run, the inner one whether the lookup itself
  // succeeded.
  std::optional<std::optional<std::vector<Cookie>>> found;
  gui.app().window("main")->cookies_for(url, [&](std::optional<std::vector<Cookie>> c) { found = std::move(c); });
  ASSERT_TRUE(gui.pump_until([&] { return found.has_value(); }));
  ASSERT_TRUE(*found);
  ASSERT_EQ((*found)->size(), 1u);
  EXPECT_EQ((**found)[0].name, "__Secure-next-auth.session-token");
  EXPECT_EQ((**found)[0].value, "abc");
  // The listener thread is joined at scope end and listen_after_bind only returns once the server
  // is stopped.
  server.stop();
  // Kept in the support folder, for the next start.
  EXPECT_TRUE(fs::exists(gui.home().support() / "webview" / "cookies.sqlite"));
}

TEST(MainWindow, FilesDroppedFromAnotherProgramGoToTheHandlerNotToThePage) {
  GuiApp gui;
  RemoteSite site;
  const fs::path receipt = gui.home().path() / "receipt 1.pdf";
  // A file that exists on disk, so the drag source can offer a real file URI.
  testing::write_text(receipt, "%PDF-1.4");
  std::vector<std::string> navigations;
  std::vector<fs::path> dropped;
  std::vector<std::string> dropped_on;
  // Only FilesDropped events are collected, with the label of the window each landed on.
  gui.app().set_window_event_handler([&](Window& window, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::FilesDropped) return;
    dropped_on.push_back(window.label());
    dropped.insert(dropped.end(), event.paths.begin(), event.paths.end());
  });
  WindowSpec spec = remote_window("main", site.url("/"));
  // Visible so the window is on screen under the pointer path and can receive the drop.
  spec.visible = true;
  // Every navigation is allowed but recorded, so a navigation to the dropped file would show here.
  spec.on_navigation = [&](std::string_view url) {
    navigations.emplace_back(url);
    return true;
  };
  ASSERT_TRUE(gui.app().create_window(std::move(spec)));
  ASSERT_TRUE(gui.wait_for_page("main", site.url("/")));

  // g_filename_to_uri percent-encodes the space in "receipt 1.pdf", so the URI is a proper file
  // URI.
  gchar* uri = g_filename_to_uri(receipt.c_str(), nullptr, nullptr);
  const std::string source_env = std::string("NUVELO_TEST_DRAG_SOURCE=") + uri;
  g_free(uri);
  // "NUVELO_TEST_DRAG_SOURCE=" is 24 characters, so substr(24) leaves only the URI as the value;
  // TRUE overwrites any value already inherited.
  gchar** env = g_environ_setenv(g_get_environ(), "NUVELO_TEST_DRAG_SOURCE", source_env.substr(24).c_str(), TRUE);
  // /proc/self/exe starts this same test binary again, and its static initialiser turns it into
  // the drag source.
  gchar* argv[] = {const_cast<gchar*>("/proc/self/exe"), nullptr};
  GPid source = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &source, nullptr));
  // g_spawn_async has already copied the environment into the child, so the array can be freed.
  g_strfreev(env);

  // The user presses on the file in the other program, drags it over the main window and lets go. The pointer is
  // moved by xdotool while this program turns its loop to answer the drag.
  std::atomic<bool> drag_done = false;
  std::jthread pointer([&] {
    // Waits up to 20 s for a window titled exactly "drag source"; the shell command's status is 0
    // only when it was found.
    const int found = std::system("timeout 20 xdotool search --sync --name '^drag source$' >/dev/null");
    if (found == 0) {
      // The press lands inside the source window at (900, 0) sized 200 by 200, then the pointer
      // moves step by step to about (400, 300), where the main window is expected, and releases.
      std::system("xdotool mousemove 1000 100 sleep 0.3 mousedown 1 sleep 0.2 mousemove 990 110 sleep 0.2 "
                  "mousemove 900 150 sleep 0.2 mousemove 600 250 sleep 0.2 mousemove 400 300 sleep 0.5 "
                  "mousemove 405 305 sleep 0.5 mouseup 1");
    }
    // Set even when the source window was not found, so the test does not wait out the full
    // minute; the expectations then fail.
    drag_done = true;
  });
  ASSERT_TRUE(gui.pump_until([&] { return drag_done.load(); }, 60s));
  // The result is ignored: a missing drop is reported by the expectations below.
  gui.pump_until([&] { return !dropped.empty(); }, 10s);
  gui.pump_for(1000ms);
  // Only releases the child's pid; the child ends itself on drag-end or after 30 s.
  g_spawn_close_pid(source);

  EXPECT_EQ(dropped, std::vector<fs::path>{receipt});
  EXPECT_EQ(dropped_on, std::vector<std::string>{"main"});
  // The page neither navigated to the file nor received it.
  EXPECT_EQ(navigations, std::vector<std::string>{site.url("/")});
  EXPECT_TRUE(gui.wait_for_page("main", site.url("/"), 5s));
}

// ---- windows by label ----

TEST(Windows, OpeningTheSettingsWindowTwiceGivesOneWindow) {
  GuiApp gui;
  show_settings_window(gui.app());
  show_settings_window(gui.app());
  // A third request from another thread, joined before the checks, must also land on the one
  // existing window.
  std::jthread([&] { show_settings_window(gui.app()); }).join();
  ASSERT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/settings.html"));
  gui.pump_for(300ms);
  const auto windows = toplevels_titled("Nuvelo — הגדרות");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(windows[0])));
  EXPECT_TRUE(gtk_window_get_resizable(windows[0]));
  int width = 0, height = 0;
  gtk_window_get_default_size(windows[0], &width, &height);
  // The default size is what the window was created with, not what the window manager later made
  // it.
  EXPECT_EQ(std::pair(width, height), std::pair(560, 720));

  // Closing destroys it; opening again builds a new one.
  const auto first = gui.app().window("settings");
  first->close();
  // The label is freed first; the GTK window itself may disappear a little later, hence the second
  // wait.
  ASSERT_TRUE(gui.pump_until([&] { return gui.app().window("settings") == nullptr; }));
  ASSERT_TRUE(gui.pump_until([&] { return toplevels_titled("Nuvelo — הגדרות").empty(); }, 10s));
  first->show();  // a window that is gone ignores requests
  show_settings_window(gui.app());
  ASSERT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/settings.html"));
  // A new Window object is made instead of reviving the closed one.
  EXPECT_NE(gui.app().window("settings"), first);
  EXPECT_EQ(toplevels_titled("Nuvelo — הגדרות").size(), 1u);
}

TEST(Windows, OnboardingWindowIsFixedInSize) {
  GuiApp gui;
  show_onboarding_window(gui.app());
  ASSERT_TRUE(gui.wait_for_page("onboarding", "nuvelo://localhost/onboarding.html"));
  const auto windows = toplevels_titled("Nuvelo");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_FALSE(gtk_window_get_resizable(windows[0]));
  int width = 0, height = 0;
  // The real size, which a fixed-size window keeps at what it was built with.
  gtk_window_get_size(windows[0], &width, &height);
  EXPECT_EQ(std::pair(width, height), std::pair(520, 560));
}

TEST(Windows, TheWindowEventHandlerMayKeepAWindowOnClose) {
  GuiApp gui;
  RemoteSite site;
  std::vector<std::string> events;
  gui.app().set_window_event_handler([&](Window& window, WindowEvent& event) {
    // Records one label for every event of every window, so the comparison below also proves no
    // extra events were sent.
    events.push_back(window.label());
    if (window.label() == "main" && event.kind == WindowEvent::Kind::CloseRequested) {
      // Keeping the window alive requires both preventing the close and hiding it; without
      // prevent_close the main window would be destroyed like settings.
      event.prevent_close();
      window.hide();
    }
  });
  WindowSpec main = remote_window("main", site.url("/"));
  main.visible = true;
  ASSERT_TRUE(gui.app().create_window(std::move(main)));
  show_settings_window(gui.app());
  ASSERT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/settings.html"));
  ASSERT_TRUE(gui.wait_for_page("main", site.url("/")));

  gui.app().window("main")->close();
  gui.app().window("settings")->close();
  ASSERT_TRUE(gui.pump_until([&] { return gui.app().window("settings") == nullptr; }));
  // The main window is still known by its label after its close was refused.
  ASSERT_NE(gui.app().window("main"), nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"main", "settings"}));
  const auto kept = toplevels_titled("remote main");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(kept[0])));

  // The same page is still there when the window comes back.
  focus_main_window(gui.app());
  gui.pump_for(200ms);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(kept[0])));
  EXPECT_TRUE(gui.wait_for_page("main", site.url("/")));
  // A single request in total: the page was kept, not reloaded, when the window came back.
  EXPECT_EQ(site.paths().size(), 1u);
}

// ---- tray, notifications, exit ----

// A second connection to the session bus, as the desktop's panel would hold it.
class BusPeer {
 public:
  BusPeer() {
    // Asks GLib for the session bus address, which on a private test bus is that bus, not the
    // desktop's.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A separate connection, not the shared one, so calls come from another bus name as the
    // desktop's panel would make them; the flags make it authenticate and register with the bus.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  ~BusPeer() {
    if (connection_) g_object_unref(connection_);
  }
  GDBusConnection* connection() const { return connection_; }

  // Calls a method of this process's objects (our own unique name) while the main loop turns.
  GVariant* call(GuiApp& gui, const char* path, const char* interface, const char* method, GVariant* args) {
    // g_bus_get_sync returns the process's shared session connection with a new reference; only
    // its unique name is needed, so the reference is dropped at once.
    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::string name = g_dbus_connection_get_unique_name(own);
    g_object_unref(own);
    struct Outcome {
      bool done = false;
      GVariant* value = nullptr;
    } outcome;
    g_dbus_connection_call(
        connection_, name.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Outcome*>(data);
          // A null error pointer means a failed call just leaves value null; a successful reply
          // belongs to the caller, who must unref it.
          o->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          o->done = true;
        },
        &outcome);
    // The call is asynchronous and answered by this same process, so the main loop must turn for
    // the reply to come; after 15 s without it, the function returns null.
    gui.pump_until([&] { return outcome.done; }, 15s);
    return outcome.value;
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

constexpr const char* kTrayPath = "/org/ayatana/NotificationItem/tray";
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/tray/Menu";

// The dbusmenu ids of the tray menu's items, by label.
std::map<std::string, int> menu_items(GuiApp& gui, BusPeer& peer) {
  std::map<std::string, int> items;
  // Parent id 0 with depth -1 and no property names asks for the whole tree and every property.
  GVariant* layout = peer.call(gui, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(iias)", 0, -1, nullptr));
  // Null while the menu is not yet exported or the call failed; callers retry on an empty map.
  if (!layout) return items;
  // The reply is (revision, layout); the layout is (id, properties, children), and each child is a
  // boxed layout of the same shape.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(item, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(item, 1);
    const gchar* label = nullptr;
    // The label is borrowed from props, so it is copied into the map before props is released; a
    // repeated label keeps the last id.
    if (g_variant_lookup(props, "label", "&s", &label)) items[label] = id;
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return items;
}

// The indicator exports its menu a moment after it is made.
std::map<std::string, int> exported_menu_items(GuiApp& gui, BusPeer& peer) {
  std::map<std::string, int> items;
  // Retries the layout call until it yields any item, for up to 15 s; on timeout the map is empty.
  gui.pump_until([&] { return !(items = menu_items(gui, peer)).empty(); }, 15s);
  return items;
}

void click(GuiApp& gui, BusPeer& peer, int id) {
  // The dbusmenu Event arguments are the item id, the event name, an empty string variant as data
  // and timestamp 0.
  GVariant* r = peer.call(gui, kMenuPath, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
  if (r) g_variant_unref(r);
}

TraySpec program_tray(App& app) {
  TraySpec spec;
  spec.id = "tray";
  spec.tooltip = "Nuvelo Desktop";
  spec.menu = {{"open", "פתח את נובלו"}, {"settings", "הגדרות"}, {"quit", "יציאה"}, {"about", "אודות"}};
  // The handler holds a reference to app, so the app must outlive the tray.
  spec.on_menu_event = [&app](const std::string& id) { handle_tray_menu_event(app, id); };
  return spec;
}

TEST(Tray, MenuItemsThroughTheDesktopsMenuProtocol) {
  GuiApp gui;
  RemoteSite site;
  ASSERT_TRUE(gui.app().create_window(remote_window("main", site.url("/"))));
  ASSERT_TRUE(gui.app().create_tray(program_tray(gui.app())));
  ASSERT_NE(gui.app().tray("tray"), nullptr);
  BusPeer peer;
  const auto items = exported_menu_items(gui, peer);
  ASSERT_EQ(items.size(), 4u);
  // The hidden main window is built once the tray has settled with the desktop's tray host, which may come
  // after the menu is exported.
  std::vector<GtkWindow*> main;
  // Polled because the main window appears only later; its title comes from remote_window.
  ASSERT_TRUE(gui.pump_until([&] { return !(main = toplevels_titled("remote main")).empty(); }, 15s));
  ASSERT_EQ(main.size(), 1u);

  // Clicks are handled in order, so what a later click shows proves the earlier one was handled.
  click(gui, peer, items.at("אודות"));  // an id the handler does not know: nothing happens
  click(gui, peer, items.at("הגדרות"));
  ASSERT_TRUE(gui.wait_for_page("settings", "nuvelo://localhost/settings.html"));
  // Opening settings leaves the hidden main window hidden.
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main[0])));

  click(gui, peer, items.at("הגדרות"));  // the window is there: shown again, not made twice
  click(gui, peer, items.at("פתח את נובלו"));
  ASSERT_TRUE(gui.pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(main[0])); }));
  // The second settings click showed the existing window; only one with that title exists.
  EXPECT_EQ(toplevels_titled("Nuvelo — הגדרות").size(), 1u);
}

TEST(Tray, TooltipTextIsTheIndicatorTitle) {
  GuiApp gui;
  auto tray = gui.app().create_tray(program_tray(gui.app()));
  ASSERT_TRUE(tray) << tray.error();
  BusPeer peer;
  auto title = [&] {
    GVariant* r = peer.call(gui, kTrayPath, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
    // A failed call returns a value that never matches, so the poll simply tries again.
    if (!r) return std::string("(none)");
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string text = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return text;
  };
  ASSERT_TRUE(gui.pump_until([&] { return title() == "Nuvelo Desktop"; }, 15s));
  std::jthread([&] { (*tray)->set_tooltip("Nuvelo — 3 מסמכים עלו מאז ההפעלה"); }).join();
  // tooltip() already reflects the new text once set_tooltip has returned; the bus title may
  // follow later.
  EXPECT_EQ((*tray)->tooltip(), "Nuvelo — 3 מסמכים עלו מאז ההפעלה");
  ASSERT_TRUE(gui.pump_until([&] { return title() == "Nuvelo — 3 מסמכים עלו מאז ההפעלה"; }, 10s));
  // Creating a second tray with the same id fails.
  EXPECT_FALSE(gui.app().create_tray(program_tray(gui.app())));  // one icon per id
}

TEST(Exit, QuitFromTheTrayEndsTheLoopWithCodeZeroAndJoinsTheTasks) {
  GuiApp gui;
  std::atomic<bool> task_stopped = false;
  // This task only ends once a stop is requested, so task_stopped proves run stopped and joined
  // it.
  gui.app().spawn([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    task_stopped = true;
  });
  std::vector<RunEvent::Kind> run_events;
  gui.app().set_run_event_handler([&](App&, const RunEvent& e) { run_events.push_back(e.kind); });
  BusPeer peer;
  // The setup callback runs while run is under way, so the tray can be clicked from inside it.
  const int code = gui.app().run([&](App& app) -> Status {
    auto tray = app.create_tray(program_tray(app));
    if (!tray) return fail(tray.error());
    const auto items = exported_menu_items(gui, peer);  // the loop turns meanwhile, as the panel asks
    if (!items.contains("יציאה")) return fail("no quit item");
    click(gui, peer, items.at("יציאה"));
    return {};
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(task_stopped);
  // Exactly one Ready and one Exit, in that order.
  EXPECT_EQ(run_events, (std::vector<RunEvent::Kind>{RunEvent::Kind::Ready, RunEvent::Kind::Exit}));
}

TEST(Exit, ASetupErrorEndsWithCode101) {
  GuiApp gui;
  std::vector<RunEvent::Kind> run_events;
  gui.app().set_run_event_handler([&](App&, const RunEvent& e) { run_events.push_back(e.kind); });
  // A failing setup callback makes run return 101 without ever reporting Ready.
  EXPECT_EQ(gui.app().run([](App&) -> Status { return fail("no tray"); }), 101);
  EXPECT_EQ(run_events, std::vector<RunEvent::Kind>{RunEvent::Kind::Exit});
}

TEST(Exit, AnExitFromAnotherThreadEndsTheLoopWithItsCode) {
  GuiApp gui;
  // The task ignores its stop token; run returns the code given to exit from that other thread.
  gui.app().spawn([&](std::stop_token) { (void)gui.app().exit(3); });
  EXPECT_EQ(gui.app().run(), 3);
}

TEST(Exit, ATaskThatNeverStopsDoesNotHoldTheExit) {
  GuiApp gui(100);  // the grace given to the tasks is 10 s of the app's clock: 100 ms here
  std::atomic<bool> release = false, ended = false;
  // Deaf to its stop, as a task caught in a system call that does not come back.
  gui.app().spawn([&release, &ended](std::stop_token) {
    while (!release) std::this_thread::sleep_for(5ms);
    ended = true;
  });
  // A second task asks for exit 4, which must end run even though the first task never returns.
  gui.app().spawn([&](std::stop_token) { (void)gui.app().exit(4); });
  // Should the exit wait for it after all, this lets it go after a minute, so the test ends and says so.
  std::atomic<bool> watchdog_fired = false;
  std::jthread watchdog([&](std::stop_token stop) {
    // If the sleep returns true, the exit has been stuck for a minute: the stuck task is released
    // so the test can finish and report it.
    if (Clock().sleep_for(60s, stop)) {
      watchdog_fired = true;
      release = true;
    }
  });
  EXPECT_EQ(gui.app().run(), 4);
  EXPECT_FALSE(watchdog_fired) << "the exit waited for a task that never stops";
  // Stopping the watchdog ends its sleep, so its join at scope end does not wait a minute.
  watchdog.request_stop();
  // Lets the stuck task return; it still refers to this test's locals, so it must finish before
  // they go away.
  release = true;
  while (!ended) std::this_thread::sleep_for(1ms);  // the task left behind touches this test's variables
}

TEST(Notifications, ReachTheSessionBusWithTheBodyEscaped) {
  GuiApp gui;
  BusPeer monitor;
  struct Seen {
    std::mutex mutex;
    // The filter runs on GDBus's worker thread while the test reads from the main thread, hence
    // the mutex.
    std::vector<std::array<std::string, 4>> calls;  // app name, icon, summary, body
  } seen;
  g_dbus_connection_add_filter(
      monitor.connection(),
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
        // The Notify body starts with app name, replaces id, icon, summary and body, read here by
        // index 0 to 4.
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0) {
          GVariant* body = g_dbus_message_get_body(message);
          const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *text = nullptr;
          guint32 replaces = 0;
          g_variant_get_child(body, 0, "&s", &app);
          g_variant_get_child(body, 1, "u", &replaces);
          g_variant_get_child(body, 2, "&s", &icon);
          g_variant_get_child(body, 3, "&s", &summary);
          g_variant_get_child(body, 4, "&s", &text);
          auto* s = static_cast<Seen*>(data);
          std::lock_guard lock(s->mutex);
          s->calls.push_back({app, icon, summary, text});
        }
        // Every method call reaching a monitor is a copy, so all of them are dropped here, not
        // just Notify.
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          // Copies seen as a monitor: answering one would get the monitor thrown off the bus.
          g_object_unref(message);
          return nullptr;
        }
        return message;
      },
      &seen, nullptr);
  // The match rule limits the copies to Notify calls of the notifications interface; 0 is the
  // flags argument.
  GVariant* ok = g_dbus_connection_call_sync(
      monitor.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
      "BecomeMonitor",
      g_variant_new_parsed("([ \"type='method_call',interface='org.freedesktop.Notifications',member='Notify'\" ], "
                           "@u 0)"),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(ok, nullptr);
  g_variant_unref(ok);

  // Started from another thread and joined before the second notification, so the two are asked
  // for in a known order.
  std::jthread([&] { gui.app().notify("Nuvelo — הועלה", "receipt <1> & \"b\".pdf"); }).join();
  gui.app().notify("second", "plain");
  ASSERT_TRUE(gui.pump_until([&] {
    std::lock_guard lock(seen.mutex);
    return seen.calls.size() >= 2;
  }));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.calls[0][0], "Nuvelo Desktop");
  // Only the ending is checked, since the icon's folder depends on where the program is installed.
  EXPECT_TRUE(std::string_view(seen.calls[0][1]).ends_with("/nuvelo-desktop.png"));
  EXPECT_EQ(seen.calls[0][2], "Nuvelo — הועלה");
  // The body must arrive with the same entity escaping as notification_markup, while the summary
  // is sent unescaped.
  EXPECT_EQ(seen.calls[0][3], "receipt &lt;1&gt; &amp; &quot;b&quot;.pdf");
  EXPECT_EQ(seen.calls[1][2], "second");  // in the order they were asked for
}

}  // namespace
}  // namespace nuvelo
