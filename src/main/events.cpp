/*
 * Routes shell events toward uploading. File URLs and second-launch arguments go to intake. Files
 * dropped on the main window go straight onto the upload channel after a document filter. Closing
 * the main window hides it instead of destroying it.
 */
#include "main/events.h"

#include "base/text.h"
#include "base/url.h"
#include "runtime/daemon_state.h"
#include "runtime/windows.h"
#include "uploader/intake.h"
#include "watcher/document_filter.h"

namespace nuvelo {

std::optional<std::string> file_url_to_path(std::string_view text) {
  const auto url = parse_url(text);
  if (!url || !url->path.starts_with('/')) return std::nullopt;
  // The URL reader already turns "localhost" into the empty host of file URLs; other schemes keep it.
  if (url->host && !url->host->empty() && *url->host != "localhost") return std::nullopt;
  return percent_decode(url->path);
}

void handle_opened_urls(App& app, const std::vector<std::string>& urls) {
  std::vector<std::string> paths;
  for (const auto& u : urls)
    if (auto p = file_url_to_path(u)) paths.push_back(std::move(*p));
  enqueue_files(app, paths);
}

void handle_main_window_event(App& app, Window& window, WindowEvent& event) {
  if (window.label() != kMainWindowLabel) return;
  switch (event.kind) {
    case WindowEvent::Kind::CloseRequested:
      // The close is cancelled before the window is hidden, so the window and its page survive.
      event.prevent_close();
      window.hide();
      break;
    case WindowEvent::Kind::FilesDropped: {
      std::vector<std::string> paths;
      // Each dropped path is passed on as its string form, and label filtering happens again in
      // handle_files_dropped.
      for (const auto& p : event.paths) paths.push_back(p.string());
      handle_files_dropped(app, window.label(), paths);
      break;
    }
  }
}

void handle_run_event(App& app, const RunEvent& event) {
  if (event.kind == RunEvent::Kind::Opened) handle_opened_urls(app, event.urls);
}

void handle_second_instance(App& app, const std::vector<std::string>& args, const std::string& working_folder) {
  const auto files = instance_file_args(args, working_folder);
  if (files.empty()) {
    focus_main_window(app);
    return;
  }
  enqueue_files(app, files);
}

void handle_files_dropped(App& app, std::string_view label, const std::vector<std::string>& paths) {
  if (label != kMainWindowLabel) return;
  const auto daemon = app.state<DaemonState>();
  // Without a managed DaemonState there is no upload channel, so the drop is ignored.
  if (!daemon) return;
  for (const auto& p : paths)
    if (is_supported_document(p)) daemon->upload_sender.send(p);
}

}  // namespace nuvelo
