/*
 * Turns a press of the capture shortcut into a background task that decodes the clipboard image,
 * writes it as a PNG in the captures folder under a fresh name and hands that file to intake. Each
 * name is reserved by an exclusive create, so no earlier capture is overwritten.
 */
#include "uploader/clipboard_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/files.h"
#include "base/time.h"
#include "uploader/image_codec.h"
#include "uploader/intake.h"

namespace nuvelo {
namespace {

// Creates a new capture file. Two captures within one second must not overwrite each other, so a taken name
// gets "-1", "-2", ... before ".png".
std::pair<int, fs::path> create_capture_file(const fs::path& folder, const std::string& stamp) {
  // Tries capture-<stamp>.png, then capture-<stamp>-1.png and so on, at most 1000 names.
  for (int n = 0; n < 1000; ++n) {
    const fs::path path =
        folder / ("capture-" + stamp + (n == 0 ? std::string() : "-" + std::to_string(n)) + ".png");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Any error other than a taken name stops the search and returns fd -1.
    if (fd >= 0 || errno != EEXIST) return {fd, path};
  }
  return {-1, {}};
}

}  // namespace

fs::path captures_folder(const App& app) {
  const auto support = app.support_dir();
  return (support ? *support : fs::path(".")) / "captures";
}

void handle_capture_shortcut(App& app, bool pressed) {
  if (!pressed) return;
  // The folder is computed on the calling thread; the stop token is ignored.
  app.spawn([&app, folder = captures_folder(app)](std::stop_token) { capture_clipboard_image(app, folder); });
}

void capture_clipboard_image(App& app, const fs::path& folder) {
  std::optional<DecodedImage> image;
  if (auto bytes = app.clipboard_image()) image = decode_image(*bytes);
  if (!image) {
    show_notification(app, "Nuvelo", "אין תמונה בלוח ההעתקה");
    return;
  }
  if (!create_folders(folder)) return;
  const auto [fd, path] = create_capture_file(folder, local_time_text(app.clock().utc_now(), "%Y%m%d-%H%M%S"));
  if (fd < 0) return;
  std::FILE* out = ::fdopen(fd, "wb");
  if (!out) {
    ::close(fd);
    return;
  }
  static thread_local char buffer[8192];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  const bool written = write_png(*image, out);
  // Write errors may surface only at fclose's flush; a failed file is not handed to intake.
  if (std::fclose(out) != 0 || !written) return;
  const std::string paths[] = {path.string()};
  enqueue_files(app, paths);
}

}  // namespace nuvelo
