#pragma once
// The setup hook: everything the running program consists of, made once when the event loop is ready.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/app.h"
#include "update/updater.h"

namespace nuvelo {

// True at the first argument that is exactly "--hidden" (the program's own path included in the walk).
bool has_hidden_flag(std::span<const std::string> args);

// The address the main window opens: the service base when it parses as an absolute URL, else the service's web
// origin.
std::string main_window_address(std::string_view api_base);

struct SetupInputs {
  std::vector<std::string> args;          // this process's launch arguments, its own path first
  std::optional<UpdaterConfig> updater;   // none: the build checks for no updates
};

// Main window (hidden), tray, the two channels, DaemonState and UploadCounters, the uploader, watcher and
// update-check tasks; then onboarding or window login and the main window; then the launch files.
Status setup_app(App& app, const SetupInputs& inputs);

}  // namespace nuvelo
