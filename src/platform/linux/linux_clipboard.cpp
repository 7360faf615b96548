// The clipboard image, asked for on the main thread (GTK's clipboard is not thread-safe) and handed back to the
// capture task that waits for it.
#include <gtk/gtk.h>

#include <memory>

#include "base/post_and_wait.h"
#include "platform/linux/linux_app.h"

namespace nuvelo {
namespace {

struct ClipboardRequest {
  std::function<void(std::optional<std::string>)> answer;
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
    request->answer(std::string(bytes, static_cast<size_t>(length)));
    return;
  }
  request_next(std::move(request));
}

void request_next(std::unique_ptr<ClipboardRequest> request) {
  if (request->next_target >= static_cast<int>(std::size(kTargets))) {
    request->answer(std::nullopt);
    return;
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const GdkAtom target = gdk_atom_intern_static_string(kTargets[request->next_target++]);
  gtk_clipboard_request_contents(clipboard, target, on_contents, request.release());
}

}  // namespace

std::optional<std::string> LinuxApp::clipboard_image() {
  using Image = std::optional<std::string>;
  // A clipboard owner that never answers must not hold the capture forever.
  auto image = post_and_wait<Image>([this](std::function<void()> job) { run_on_main_thread(std::move(job)); },
                                    [](std::function<void(Image)> give) {
                                      request_next(std::make_unique<ClipboardRequest>(std::move(give)));
                                    },
                                    std::chrono::seconds(10));
  return image.value_or(std::nullopt);
}

}  // namespace nuvelo
