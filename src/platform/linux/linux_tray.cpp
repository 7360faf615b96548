// The tray icon: an Ayatana indicator with a GTK menu. Indicators have no tooltip, so the tooltip text is kept
// here and shown as the indicator's title.
#include "platform/linux/shell_internal.h"

namespace nuvelo::linux_shell {

LinuxTray::~LinuxTray() = default;

Status LinuxTray::build(const std::string& icon_folder, const std::string& icon_name,
                        std::function<void()> settled) {
  settled_ = std::move(settled);
  indicator_ = app_indicator_new_with_path(spec_.id.c_str(), icon_name.c_str(),
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder.c_str());
  if (!indicator_) {
    settle();
    return fail("cannot create the tray icon");
  }
  // The indicator says whether it registered with the desktop's tray once it knows; an indicator that never
  // says holds nothing up for longer than a few seconds.
  g_signal_connect_swapped(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(+[](LinuxTray* self) {
                             // The connection-changed signal is one of several callers of
                             // settle(); only the first one runs the settled callback.
                             self->settle();
                           }),
                           this);
  using Weak = std::weak_ptr<LinuxTray>;
  // The timer holds only a weak pointer, and its destroy notifier deletes that pointer. A tray
  // already gone after three seconds is left untouched, and a tray already settled ignores the
  // call.
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 3,
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<Weak*>(data)->lock()) self->settle();
        return G_SOURCE_REMOVE;
      },
      new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
  menu_ = gtk_menu_new();
  // Sinking the floating reference makes this object own the menu until destroy() unrefs it.
  g_object_ref_sink(menu_);
  for (const MenuItem& item : spec_.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    // Each entry keeps its own copy of the item id, freed with the widget; on_item reads it back
    // on activation.
    g_object_set_data_full(G_OBJECT(entry), "nuvelo-menu-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
  }
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // The title comes from the stored tooltip, so text set before build still shows.
  app_indicator_set_title(indicator_, tooltip().c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

void LinuxTray::settle() {
  // Moving the callback out and then nulling the member makes settled run at most once, whether
  // creation failure, the signal, the timer or destroy() arrives first.
  if (auto settled = std::move(settled_)) {
    settled_ = nullptr;
    settled();
  }
}

void LinuxTray::destroy() {
  settle();
  if (menu_) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
    // Handlers are disconnected before anything is released, so no menu activation or indicator
    // signal reaches this object afterwards.
    for (GList* l = items; l; l = l->next) g_signal_handlers_disconnect_by_data(l->data, this);
    g_list_free(items);
  }
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }
}

void LinuxTray::set_tooltip(std::string text) {
  {
    std::lock_guard lock(mutex_);
    tooltip_ = text;
  }
  // The text is stored under the mutex for any thread's tooltip(). The indicator itself is changed
  // only on the main thread, and only while the tray and its indicator still exist.
  main_.post([weak = weak_from_this(), text = std::move(text)] {
    if (auto self = weak.lock(); self && self->indicator_) app_indicator_set_title(self->indicator_, text.c_str());
  });
}

std::string LinuxTray::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

void LinuxTray::on_item(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<LinuxTray*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nuvelo-menu-id"));
  if (!id || !self->spec_.on_menu_event) return;
  // Holds the tray alive while the handler runs, even if the handler drops the last other owner.
  auto keep = self->shared_from_this();
  self->spec_.on_menu_event(id);
}

}  // namespace nuvelo::linux_shell
