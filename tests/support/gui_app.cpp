/*
 * Sets up the desktop environment a test app runs in, and wraps a LinuxApp whose GLib main loop is
 * turned by hand. Once per process it builds a private XDG tree, points the XDG variables at it
 * and makes a fake browser the default for http, https and mailto. The fake browser logs each
 * address it gets, and browser_opened_urls reads that log. GuiApp's constructor needs that tree,
 * and the display variables passed to the session bus, before it builds the context and the app.
 * pump_until underlies pump_for, eval and wait_for_page, and the destructor pumps until the app's
 * child processes have ended.
 */
#include "gui_app.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"

namespace nuvelo::testing {

// A function-local static, so the lambda runs once per process and later calls return the same
// path.
const std::filesystem::path& private_xdg_root() {
  static const std::filesystem::path root = [] {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template lives in a writable
    // std::string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvelo-xdg-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path p = tmpl;
    // The folders exist before the variables name them, so no library reads a variable that points
    // at nothing.
    for (const char* name : {"cache", "data", "config", "state"}) std::filesystem::create_directories(p / name);
    // The overwrite flag 1 replaces any value inherited from the outer session.
    setenv("XDG_CACHE_HOME", (p / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (p / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (p / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (p / "state").c_str(), 1);
    const auto script = p / "fake-browser";
    // The script appends its first argument as one line to opened-urls.log, so repeated openings
    // pile up oldest first for browser_opened_urls.
    write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (p / "opened-urls.log").string() + "'\n");
    // owner_all makes the script executable by its owner.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Exec passes the address (%u) as the script's $1; MimeType lists the same three schemes that
    // mimeapps.list maps.
    write_text(p / "data/applications/fake-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n");
    // In XDG_CONFIG_HOME, so GIO takes this file's defaults over any system ones.
    write_text(p / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
               "x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n");
    // The usual desktop folder, named here so that GLib reads it under each test's home: a folder GLib found
    // by itself it keeps for the whole process.
    write_text(p / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    // The handler calls private_xdg_root() again, which only returns the path already built;
    // removal errors go into ec and are ignored.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(private_xdg_root(), ec);
    });
    return p;
  }();
  return root;
}

// Each line of the log is one address, so a URL holding a newline would come back as two entries.
std::vector<std::string> browser_opened_urls() {
  std::vector<std::string> urls;
  std::istringstream lines(read_text(private_xdg_root() / "opened-urls.log"));
  for (std::string line; std::getline(lines, line);) urls.push_back(line);
  return urls;
}

// Runs once per process: the static keeps the outcome, and a failure (no session bus) is not
// retried.
void share_display_with_bus_services() {
  // The private session bus was started before the virtual display: services it starts on demand (the
  // notification daemon) learn the display the way a desktop session tells them.
  static const bool done = [] {
    GVariantBuilder env;
    g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
      // Unset variables are left out, so the dictionary may be empty.
      if (const char* value = std::getenv(name)) g_variant_builder_add(&env, "{ss}", name, value);
    }
    // g_bus_get_sync hands back a reference to the shared session connection, which is released
    // below.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                              g_variant_new("(a{ss})", &env), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_object_unref(bus);
    // The result only feeds the static flag; nobody reads it.
    return r != nullptr;
  }();
  (void)done;
}

// home_ is a member, so it is constructed before this body runs. The XDG root comes first so the
// variables are set before GLib or WebKit read them.
GuiApp::GuiApp(double clock_speed) {
  private_xdg_root();
  // GLib reads the user's special folders (the desktop folder) once, and each test has a home of its own.
  g_reload_user_special_dirs_cache();
  share_display_with_bus_services();
  // context_ must exist before the app, because the shell profile is built from it.
  context_ = std::make_shared<const AppContext>(build_app_context(embedded_page_assets()));
  auto app = LinuxApp::create(std::make_shared<const ShellProfile>(shell_profile(context_)),
                              LinuxAppOptions{clock_speed});
  // The app is created through a Result-like value; on failure its error text becomes the
  // exception.
  if (!app) throw std::runtime_error(app.error());
  app_ = std::move(*app);
}

GuiApp::~GuiApp() {
  // Resetting the app first destroys its web views. The pump below lets the main loop deliver that
  // teardown to the WebKit processes, and any still alive after 10 seconds are reported and
  // killed.
  app_.reset();
  // The app destroyed its web views and contexts; their WebKit processes (and the sandbox around them) follow
  // once the main loop has carried the news to them.
  if (!pump_until([] { return descendants().empty(); }, std::chrono::seconds(10))) {
    const auto left = descendants();
    std::fprintf(stderr, "GuiApp: still running after the app ended, now killed:\n%s", describe(left).c_str());
    std::vector<pid_t> pids;
    for (const auto& p : left) pids.push_back(p.pid);
    end_processes(pids);
  }
}

// done is checked before each turn, so a condition that already holds returns true even with a
// zero timeout.
bool GuiApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A non-blocking iteration returns false when nothing was ready; the 2 ms sleep keeps an idle
    // wait from spinning a core.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void GuiApp::pump_for(std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  // The extra second keeps the timeout from ending the wait before the span's own deadline does.
  pump_until([&] { return std::chrono::steady_clock::now() >= deadline; }, span + std::chrono::seconds(1));
}

Result<std::string> GuiApp::eval(std::string_view label, std::string body, std::chrono::milliseconds timeout) {
  // Shared ownership lets a callback that arrives after a timeout still write into live storage,
  // not a dead stack frame.
  auto result = std::make_shared<std::optional<Result<std::string>>>();
  app_->evaluate_script(label, std::move(body), [result](Result<std::string> r) { *result = std::move(r); });
  // On timeout the late result is simply dropped.
  if (!pump_until([&] { return result->has_value(); }, timeout)) return fail("timed out");
  return **result;
}

bool GuiApp::wait_for_page(std::string_view label, std::string_view url_prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string probe = "return document.readyState === 'complete' && location.href.startsWith(" +
                            std::string("'") + std::string(url_prefix) + "') ? 'yes' : 'no';";
  while (std::chrono::steady_clock::now() < deadline) {
    // The window may not exist yet, so it is polled for before any script is sent.
    if (app_->window(label)) {
      // Each probe waits at most 5 seconds. An error, such as one raised while a navigation
      // replaces the page, just counts as not ready.
      auto r = eval(label, probe, std::chrono::seconds(5));
      if (r && *r == "yes") return true;
    }
    // Keeps the main loop turning for 50 ms between probes so the load can progress.
    pump_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace nuvelo::testing
