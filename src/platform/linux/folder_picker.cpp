// The folder picker: GtkFileChooserNative, which goes through the desktop portal when there is one and falls
// back to GTK's own dialog. Shown without a nested main loop; the answer comes from its response signal.
#include <memory>

#include "platform/linux/shell_internal.h"

namespace nuvelo {
namespace {

using Done = std::function<void(std::optional<std::string>)>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = path;
      g_free(path);
    }
  }
  g_object_unref(dialog);
  (*done)(std::move(chosen));
}

}  // namespace

void LinuxApp::pick_folder(std::function<void(std::optional<std::string>)> done) {
  impl_->main.post([done = std::move(done)]() mutable {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), new Done(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

}  // namespace nuvelo
