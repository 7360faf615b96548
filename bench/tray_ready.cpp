// Start-up to tray ready, seen from one process: watches the session bus until the program with process id
// PID exports its tray menu with the quit item, and prints the milliseconds from LAUNCH_MS (wall clock, ms
// since the epoch, taken just before the launch). One process keeps one bus connection and polls every 5 ms,
// so the figure is the program's own start-up, not the cost of starting gdbus a dozen times per round.
// The menu is asked for on every connection of the program at once, without waiting for any one answer: the
// program also holds connections that never read their messages (a call to one of those only ends at its
// time-out), and a poll that waited on them in turn would report their time-outs instead of the program's
// start-up.
// Usage: bench_tray_ready PID LAUNCH_MS [limit seconds, default 60]. Exit status 1: not ready in time; 2:
// ended.
#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

namespace {

constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/tray/Menu";
constexpr const char* kQuit = "יציאה";

struct Poll {
  GDBusConnection* bus = nullptr;
  std::set<std::string> checked;  // unique names whose process was looked up
  std::set<std::string> program;  // the program's own connections
  std::set<std::string> pending;  // connections with a menu request in flight
  bool ready = false;
};

GVariant* bus_call(GDBusConnection* bus, const char* method, GVariant* args) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     2000, nullptr, nullptr);
}

// True when a GetLayout answer holds a top-level item labelled with the quit text.
bool has_quit_item(GVariant* reply) {
  bool found = false;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children) && !found; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    found = g_variant_lookup(props, "label", "&s", &label) && label && std::string(label) == kQuit;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  return found;
}

struct Request {
  Poll* poll;
  std::string name;
};

void on_layout(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<Request*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) {
    if (has_quit_item(reply)) request->poll->ready = true;
    g_variant_unref(reply);
  }
  request->poll->pending.erase(request->name);
  delete request;
}

void find_program_connections(Poll& poll, pid_t pid) {
  GVariant* names = bus_call(poll.bus, "ListNames", nullptr);
  if (!names) return;
  GVariantIter* it = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &it);
  while (g_variant_iter_loop(it, "&s", &name)) {
    if (name[0] != ':' || !poll.checked.insert(name).second) continue;
    GVariant* owner = bus_call(poll.bus, "GetConnectionUnixProcessID", g_variant_new("(s)", name));
    if (!owner) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (static_cast<pid_t>(owner_pid) == pid) poll.program.insert(name);
  }
  g_variant_iter_free(it);
  g_variant_unref(names);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  if (argc < 3) return 64;
  const pid_t pid = static_cast<pid_t>(std::atol(argv[1]));
  const long long launch_ms = std::atoll(argv[2]);
  const auto until = steady_clock::now() + seconds(argc > 3 ? std::atoi(argv[3]) : 60);
  Poll poll;
  poll.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!poll.bus) return 1;
  while (!poll.ready) {
    if (::kill(pid, 0) != 0) return 2;
    if (steady_clock::now() > until) return 1;
    find_program_connections(poll, pid);
    for (const auto& name : poll.program) {
      if (!poll.pending.insert(name).second) continue;
      g_dbus_connection_call(poll.bus, name.c_str(), kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, on_layout, new Request{&poll, name});
    }
    const auto round_end = steady_clock::now() + 5ms;
    while (!poll.ready && steady_clock::now() < round_end) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(200us);
    }
  }
  const long long now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::printf("%lld\n", now_ms - launch_ms);
  return 0;
}
