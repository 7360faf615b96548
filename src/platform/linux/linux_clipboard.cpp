// The clipboard image, asked for on the main thread (GTK's clipboard is not thread-safe) and handed back to the
// capture task that waits for it.
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "platform/linux/linux_app.h"

namespace nuvelo {
namespace {

struct ClipboardRequest {
  std::promise<std::optional<std::string>> answer;
  int next_target = 0;
};

// TIFF first, as the desktop's own image form; then PNG, which most Linux clipboard owners offer.
constexpr const char* kTargets[] = {"image/tiff", "image/png"};

void request_next(std::unique_ptr<ClipboardRequest> request);

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<ClipboardRequest> request(static_cast<ClipboardRequest*>(user));
  const int length = data ? gtk_selection_data_get_length(data) : -1;
  if (length > 0) {
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
    request->answer.set_value(std::string(bytes, static_cast<size_t>(length)));
    return;
  }
  request_next(std::move(request));
}

void request_next(std::unique_ptr<ClipboardRequest> request) {
  if (request->next_target >= static_cast<int>(std::size(kTargets))) {
    request->answer.set_value(std::nullopt);
    return;
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const GdkAtom target = gdk_atom_intern_static_string(kTargets[request->next_target++]);
  gtk_clipboard_request_contents(clipboard, target, on_contents, request.release());
}

}  // namespace

std::optional<std::string> LinuxApp::clipboard_image() {
  auto request = std::make_shared<std::unique_ptr<ClipboardRequest>>(std::make_unique<ClipboardRequest>());
  auto answer = (*request)->answer.get_future();
  run_on_main_thread([request] { request_next(std::move(*request)); });
  // A clipboard owner that never answers must not hold the capture forever.
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace nuvelo
