#pragma once
// The real program in a temporary HOME, talking to a fake service on 127.0.0.1, and the desktop around it as the
// user sees it: notifications observed on the session bus, windows on the X display, the tray menu over D-Bus.
#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_service.h"
#include "notification_server.h"
#include "temp_home.h"

namespace nuvelo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Outcomes on a loaded machine can take a while: WebKit starts, the watcher settles, the upload waits for the
// file to hold still.
inline constexpr auto kOutcomeWait = std::chrono::milliseconds(60s);

inline std::string program_path() { return NUVELO_BINARY_DIR "/nuvelo-desktop"; }

// A minimal valid one-page PDF.
inline std::string sample_pdf() {
  return "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
         "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
}

class ProgramHome {
 public:
  ProgramHome() {
    fs::create_directories(run_dir());
    ::chmod(run_dir().c_str(), 0700);
    fs::create_directories(tmp_dir());
    fs::create_directories(support());
    fs::create_directories(logs());
  }

  const fs::path& path() const { return home_.path(); }
  fs::path support() const { return home_.support(); }
  fs::path logs() const { return home_.logs(); }
  fs::path run_dir() const { return path() / "run"; }
  // The program's temporary folder (TMPDIR), so a test sees what a run leaves there.
  fs::path tmp_dir() const { return path() / "tmp"; }

  void write_config(const std::string& api_base, const std::vector<fs::path>& watch_folders) const {
    std::string folders;
    for (const auto& f : watch_folders) folders += (folders.empty() ? "\"" : ", \"") + f.string() + "\"";
    write_text(support() / "config.json", "{\"api_base\": \"" + api_base + "\", \"watch_folders\": [" + folders +
                                              "], \"autostart\": false}");
  }
  void write_key(const std::string& key) const {
    write_text(support() / "api_key", key);
    ::chmod((support() / "api_key").c_str(), 0600);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", path().string()},
            {"XDG_RUNTIME_DIR", run_dir().string()},
            {"XDG_CONFIG_HOME", (path() / ".config").string()},
            {"XDG_CACHE_HOME", (path() / ".cache").string()},
            {"XDG_DATA_HOME", (path() / ".local/share").string()},
            {"TMPDIR", tmp_dir().string()}};
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}, fs::path cwd = {},
                                      const std::map<std::string, std::string>& more_env = {}) const {
    args.insert(args.begin(), program_path());
    auto environment = env();
    for (const auto& [name, value] : more_env) environment[name] = value;
    return std::make_unique<ChildProcess>(ChildSpec{.argv = std::move(args),
                                                    .env_overrides = std::move(environment),
                                                    .cwd = cwd.empty() ? path() : cwd,
                                                    .output_folder = path() / "output"});
  }

  std::string uploads_log() const {
    std::ifstream in(logs() / "uploads.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempHome home_;
};

// The program's tray menu, reached through the session bus as a panel reaches it.
class TrayMenu {
 public:
  static constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/tray/Menu";

  TrayMenu() { bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }
  ~TrayMenu() {
    if (bus_) g_object_unref(bus_);
  }

  // The id of the menu item labelled `label` in the menu exported by process `pid`; none while it is not there.
  std::optional<std::pair<std::string, int>> find_item(pid_t pid, const std::string& label) {
    for (const auto& name : names_of(pid)) {
      GVariant* reply = call(name, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
      if (!reply) continue;
      std::optional<int> id;
      GVariant* layout = g_variant_get_child_value(reply, 1);
      GVariant* children = g_variant_get_child_value(layout, 2);
      for (gsize i = 0; i < g_variant_n_children(children) && !id; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 child_id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &child_id);
        props = g_variant_get_child_value(child, 1);
        const char* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text) && text && label == text) id = child_id;
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
      }
      g_variant_unref(children);
      g_variant_unref(layout);
      g_variant_unref(reply);
      if (id) return std::pair{name, *id};
    }
    return std::nullopt;
  }

  // The program's main loop answers the click; while start-up keeps it busy (a notification service being
  // activated) the answer comes late, so the call waits as long as any outcome of the program.
  bool click(const std::string& name, int id) {
    GVariant* reply = call(name, kMenuPath, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), kOutcomeWait);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args,
                 std::chrono::milliseconds timeout = 5s) {
    if (!bus_) return nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, dest.c_str(), path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()),
                                                  nullptr, &error);
    if (error) {
      last_error_ = error->message;
      g_error_free(error);
    }
    return reply;
  }

  std::vector<std::string> names_of(pid_t pid) {
    std::vector<std::string> out;
    GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr);
    if (!names) return out;
    GVariantIter* it = nullptr;
    const char* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", name));
      if (!owner) continue;
      guint32 owner_pid = 0;
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
      if (static_cast<pid_t>(owner_pid) == pid) out.emplace_back(name);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return out;
  }

  GDBusConnection* bus_ = nullptr;
  std::string last_error_;

 public:
  // The error of the last call that failed.
  const std::string& last_error() const { return last_error_; }
};

// What is in `folder`, one name a line: empty when nothing.
inline std::string folder_listing(const fs::path& folder) {
  std::string names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names += entry.path().filename().string() + "\n";
  return names;
}

// A Wayland session beside the virtual X display, as in GNOME's default session on Debian 12: a headless weston
// whose socket lies in the home's runtime folder. XWayland is not needed: the virtual X display stands in for it.
class WaylandSession {
 public:
  static constexpr const char* kSocket = "nuvelo-test-wayland";

  explicit WaylandSession(const ProgramHome& home) : socket_(home.run_dir() / kSocket) {
    weston_ = std::make_unique<ChildProcess>(
        ChildSpec{.argv = {"weston", "--backend=headless-backend.so", std::string("--socket=") + kSocket,
                           "--idle-time=0"},
                  .env_overrides = {{"XDG_RUNTIME_DIR", home.run_dir().string()}},
                  .output_folder = home.path() / "weston"});
  }
  ~WaylandSession() { weston_->stop(); }

  // Waits for the compositor's socket; false when weston did not come up.
  bool ready() const {
    return wait_until([&] { return fs::exists(socket_) || weston_->poll().has_value(); }, kOutcomeWait) &&
           fs::exists(socket_);
  }
  std::string err() const { return weston_->err(); }
  // What a program in the session finds in its environment.
  std::map<std::string, std::string> env() const {
    return {{"WAYLAND_DISPLAY", kSocket}, {"XDG_SESSION_TYPE", "wayland"}};
  }

 private:
  fs::path socket_;
  std::unique_ptr<ChildProcess> weston_;
};

// The tray is the last thing start-up builds before the tasks run: once its menu is on the bus the program is up.
inline bool wait_for_tray(pid_t pid, std::chrono::milliseconds timeout = kOutcomeWait) {
  TrayMenu menu;
  return wait_until([&] { return menu.find_item(pid, "יציאה").has_value(); }, timeout);
}

// Visible top-level windows titled exactly `title`, as "WIDTHxHEIGHT" each.
inline std::vector<std::string> visible_window_sizes(const std::string& title) {
  std::vector<std::string> sizes;
  const auto found = run_command({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, 10s);
  std::istringstream ids(found.out);
  for (std::string id; ids >> id;) {
    const auto geometry = run_command({"xdotool", "getwindowgeometry", "--shell", id}, 10s);
    std::string w, h;
    std::istringstream lines(geometry.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("WIDTH=")) w = line.substr(6);
      if (line.starts_with("HEIGHT=")) h = line.substr(7);
    }
    sizes.push_back(w + "x" + h);
  }
  return sizes;
}

}  // namespace nuvelo::testing
