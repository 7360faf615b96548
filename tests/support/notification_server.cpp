/*
 * A fake desktop notification service for tests. A thread with its own GMainContext opens a
 * private session-bus connection, exports org.freedesktop.Notifications and requests that name,
 * then records the app, summary and body of each Notify in shown_ under mutex_. The constructor
 * waits up to 20 seconds for ready_, and owned() then tells whether the name was won. loop_ is
 * published only while the loop runs, so the destructor can ask that loop to quit from its own
 * thread before joining.
 */
#include "notification_server.h"

#include <gio/gio.h>

namespace nuvelo::testing {

namespace {

// Only the first interface is registered; Notify takes the spec's eight arguments and returns a
// notification id.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

}  // namespace

// Lives on run()'s stack; next_id is touched only on the server thread.
struct NotificationServer::Loop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  guint32 next_id = 1;
};

NotificationServer::NotificationServer() {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  // The wait's outcome is not checked: after 20 seconds the constructor returns even if the server
  // is not ready.
  changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ready_; });
}

NotificationServer::~NotificationServer() {
  Loop* loop = nullptr;
  {
    std::lock_guard lock(mutex_);
    loop = loop_;
  }
  if (loop) {
    // The invoke runs the quit on the loop's own context, on the server thread.
    g_main_context_invoke(
        loop->context,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop->loop);
  }
  if (thread_.joinable()) thread_.join();
}

void NotificationServer::run() {
  Loop loop;
  loop.context = g_main_context_new();
  // Pushed as the thread default before the connection is made, so the connection dispatches on
  // this context.
  g_main_context_push_thread_default(loop.context);
  loop.loop = g_main_loop_new(loop.context, FALSE);

  auto finish_start = [this](bool owned) {
    std::lock_guard lock(mutex_);
    owned_ = owned;
    ready_ = true;
    changed_.notify_all();
  };

  // A private connection, so its objects are served on this thread's context alone.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* bus =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, nullptr)
              : nullptr;
  g_free(address);
  if (!bus) {
    // Without a bus the server reports ready but not owned, and the thread ends without a loop.
    finish_start(false);
  } else {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    struct Call {
      NotificationServer* self;
      Loop* loop;
    } call{this, &loop};
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* c = static_cast<Call*>(data);
          const std::string name = method;
          if (name == "Notify") {
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            // The "&s" format borrows string pointers from params rather than allocating.
            g_variant_get_child(params, 0, "&s", &app);
            g_variant_get_child(params, 1, "u", &replaces);
            g_variant_get_child(params, 2, "&s", &icon);
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            {
              std::lock_guard lock(c->self->mutex_);
              c->self->shown_.push_back({app, summary, body});
              c->self->changed_.notify_all();
            }
            // Ids start at 1 and rise by one per Notify.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", c->loop->next_id++));
          } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            // "^as" builds a string array from the NULL-terminated C array.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
          } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "test", "nuvelo", "1", "1.2"));
          } else {
            // CloseNotification and any other method get an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
        },
        nullptr, nullptr, {}};
    // Registered before the name is requested, so calls that arrive right after ownership are
    // served.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, &call,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);

    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 0x1u | 0x2u | 0x4u /* allow, replace, no queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    {
      std::lock_guard lock(mutex_);
      // Published before ready_, so a destructor running after the constructor finds the loop.
      loop_ = &loop;
    }
    // Reply 1 means primary owner and 4 already owner; a queued or refused request counts as not
    // owned.
    finish_start(result == 1 || result == 4);  // primary owner, or already owner
    g_main_loop_run(loop.loop);
    {
      std::lock_guard lock(mutex_);
      // Cleared before teardown, so the destructor cannot reach a loop that is being freed.
      loop_ = nullptr;
    }
    // The connection is closed before the loop and context are released, so no method call can
    // land afterwards.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_loop_unref(loop.loop);
  g_main_context_pop_thread_default(loop.context);
  g_main_context_unref(loop.context);
}

bool NotificationServer::owned() const {
  std::lock_guard lock(mutex_);
  return owned_;
}

std::vector<ShownNotification> NotificationServer::shown() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers read it without holding the lock.
  return shown_;
}

bool NotificationServer::saw_body(const std::string& body) const {
  std::lock_guard lock(mutex_);
  for (const auto& n : shown_)
    if (n.body == body) return true;
  return false;
}

bool NotificationServer::wait_for_body(const std::string& body, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns true at once when the body is already recorded; otherwise it wakes on each new
  // notification.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& n : shown_)
      if (n.body == body) return true;
    return false;
  });
}

std::string NotificationServer::describe() const {
  std::lock_guard lock(mutex_);
  std::string text;
  // One line per notification, as "summary | body".
  for (const auto& n : shown_) text += n.summary + " | " + n.body + "\n";
  return text;
}

}  // namespace nuvelo::testing
