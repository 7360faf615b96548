// Start-up to tray ready: this process is the session bus's StatusNotifierWatcher (the part of a desktop panel
// that tray icons register with), starts the program, and prints the milliseconds from the launch to the moment
// the program registers its StatusNotifierItem. Both the program's own tray (Ayatana) and other tray programs
// (Qt's, which shows its icon only when a watcher with a host is on the bus) register this way, so the one
// figure serves a side-by-side comparison.
//
// The bus must have no other watcher: the name is one per bus, and an item registers with whoever holds it. Run
// each program under a private session bus (dbus-run-session); with the name taken, this ends with status 3
// instead of waiting for a registration that never comes.
//
// Usage: bench_tray_ready LIMIT_SECONDS -- PROGRAM [ARGUMENTS...]
// Standard output: the program's process id on one line as soon as it runs, then the milliseconds to its
// registration on the next ("none" when it did not register within the limit). The watcher then stays on the
// bus, so the tray stays registered as on a desktop, until the program ends; SIGTERM or SIGINT end the program
// (its whole process group: it runs in a session of its own) and this with it.
// Exit status: 0 after a registration, 1 none within the limit, 2 the program ended first, 3 the watcher's name
// is taken, 64 bad usage.
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

using Clock = std::chrono::steady_clock;

struct Watcher {
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::vector<char*> argv;
  pid_t program = 0;
  Clock::time_point launched;
  std::vector<std::string> items;
  bool registered = false;
  bool limit_passed = false;
  int status = 0;
};

// Whether `pid` is the program or one of its descendants.
bool belongs_to_program(pid_t pid, pid_t program) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == program) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) return false;
    pid = parent;
  }
  return false;
}

pid_t sender_pid(GDBusConnection* bus, const char* sender) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

void on_method(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
               GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  const char* service = nullptr;
  g_variant_get(args, "(&s)", &service);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    // An item names its bus connection plus object path, or a well-known name of its own (then the object is at
    // the standard path): either way the caller is the program when its process is.
    const std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
    const bool first = !w->registered && w->program > 0 && belongs_to_program(sender_pid(bus, sender), w->program);
    if (first) {
      w->registered = true;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - w->launched).count();
      std::printf("%lld\n", static_cast<long long>(ms));
      std::fflush(stdout);
    }
    w->items.push_back(item);
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
                      gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  const std::string property = name;
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  if (property == "RegisteredStatusNotifierItems") {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& item : w->items) g_variant_builder_add(&list, "s", item.c_str());
    return g_variant_builder_end(&list);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void launch(Watcher& w) {
  w.launched = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();         // a process group of its own, which the caller can end whole
    ::dup2(2, 1);       // standard output carries the figures alone
    ::execvp(w.argv[0], w.argv.data());
    std::perror(w.argv[0]);
    ::_exit(127);
  }
  if (pid < 0) {
    std::perror("fork");
    w.status = 2;
    g_main_loop_quit(w.loop);
    return;
  }
  w.program = pid;
  std::printf("%d\n", static_cast<int>(pid));
  std::fflush(stdout);
  g_child_watch_add(
      pid,
      [](GPid, gint, gpointer data) {
        auto* watcher = static_cast<Watcher*>(data);
        if (!watcher->registered && !watcher->limit_passed) {
          std::printf("none\n");
          watcher->status = 2;
        }
        g_main_loop_quit(watcher->loop);
      },
      &w);
}

void on_name_acquired(GDBusConnection*, const char*, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (w->program == 0) launch(*w);
}

void on_name_lost(GDBusConnection*, const char*, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (w->program != 0) return;  // the bus went away while the program runs: its own end shows that
  std::fprintf(stderr, "%s is held by another process on this bus: run under a private session bus\n",
               kWatcherName);
  w->status = 3;
  g_main_loop_quit(w->loop);
}

gboolean on_stop_signal(gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (w->program > 0) {
    ::kill(-w->program, SIGTERM);  // the child watch quits the loop once it has ended
  } else {
    g_main_loop_quit(w->loop);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[2]) != "--") {
    std::fprintf(stderr, "usage: %s LIMIT_SECONDS -- PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 64;
  }
  Watcher w;
  w.argv.assign(argv + 3, argv + argc);
  w.argv.push_back(nullptr);
  w.loop = g_main_loop_new(nullptr, FALSE);

  GError* error = nullptr;
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!w.bus) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "");
    return 3;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
  g_dbus_connection_register_object(w.bus, kWatcherPath, node->interfaces[0], &vtable, &w, nullptr, nullptr);
  // The name is asked for after the object is exported, so an item that sees the name finds the watcher.
  g_bus_own_name_on_connection(w.bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired,
                               on_name_lost, &w, nullptr);

  const unsigned limit = static_cast<unsigned>(std::atoi(argv[1]));
  g_timeout_add_seconds(
      limit > 0 ? limit : 60,
      [](gpointer data) -> gboolean {
        auto* watcher = static_cast<Watcher*>(data);
        if (!watcher->registered) {
          watcher->limit_passed = true;
          std::printf("none\n");
          std::fflush(stdout);
          watcher->status = 1;
        }
        return G_SOURCE_REMOVE;
      },
      &w);
  g_unix_signal_add(SIGTERM, on_stop_signal, &w);
  g_unix_signal_add(SIGINT, on_stop_signal, &w);

  g_main_loop_run(w.loop);
  g_dbus_node_info_unref(node);
  g_object_unref(w.bus);
  g_main_loop_unref(w.loop);
  if (w.status == 0 && !w.registered) w.status = 2;
  return w.status;
}
