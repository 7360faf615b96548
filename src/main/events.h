#pragma once
// What the shell's window, run and second-launch events do.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace nuvelo {

// The local path of a file URL: the path must begin with '/', the host must be empty or "localhost" (an address
// or any other host is refused), and each segment is percent-decoded. The scheme is not examined.
std::optional<std::string> file_url_to_path(std::string_view url);

// Documents the desktop opened with the program: their paths go to intake as one list.
void handle_opened_urls(App& app, const std::vector<std::string>& urls);

// A second launch: its files go to intake; without files the main window comes forward.
void handle_second_instance(App& app, const std::vector<std::string>& args, const std::string& working_folder);

// Every window's events: closing the main window only hides it, so its signed-in page lives on; files dropped on
// it are queued. Other windows keep the shell's behaviour (closing destroys them).
void handle_main_window_event(App& app, Window& window, WindowEvent& event);

// What the event loop reports: documents the desktop opened with the program go to intake.
void handle_run_event(App& app, const RunEvent& event);

// Files dropped on a window: on the main window, each document goes straight onto the upload queue (no
// notification); on any other window nothing happens.
void handle_files_dropped(App& app, std::string_view label, const std::vector<std::string>& paths);

}  // namespace nuvelo
