/*
 * Builds the running application once at start-up. It creates the hidden main window with its
 * navigation guard, the tray, the shared daemon state and counters, the uploader and
 * folder-watcher tasks, and the optional update check. It then either shows onboarding or signs
 * the main window in, and finally queues any files given at launch. A failure to create the window
 * or the tray ends setup with that error.
 */
#include "main/setup.h"

#include "base/url.h"
#include "build_config.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "main/navigation_guard.h"
#include "main/tray_menu.h"
#include "main/update_check.h"
#include "pairing/window_login.h"
#include "runtime/daemon_state.h"
#include "runtime/tray_status.h"
#include "runtime/upload_counters.h"
#include "runtime/windows.h"
#include "uploader/follow_up.h"
#include "uploader/intake.h"
#include "uploader/uploader_task.h"
#include "watcher/folder_watcher.h"

namespace nuvelo {

bool has_hidden_flag(std::span<const std::string> args) {
  // Only an argument exactly equal to "--hidden" counts; "--hidden=1" does not.
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

std::string main_window_address(std::string_view api_base) {
  const std::string base = trim_trailing_slashes(api_base);
  // A configured base that still does not parse once its trailing slashes are removed falls back
  // to the build's service origin.
  if (parse_url(base)) return base;
  return build::kServiceOrigin;
}

Status setup_app(App& app, const SetupInputs& inputs) {
  const AppConfig config = load_app_config(app);
  const std::string address = main_window_address(config.api_base);
  // Checked again because the fallback origin is returned without being parsed.
  if (!parse_url(address)) return fail("valid url");
  // Shared by the window logins and the main window's navigation guard.
  const auto login = std::make_shared<WindowLoginFlags>();

  auto main_window = app.create_window(WindowSpec{
      .label = std::string(kMainWindowLabel),
      .url = address,
      .title = "Nuvelo",
      .width = 1280,
      .height = 820,
      .min_size = std::pair{900, 600},
      .resizable = true,
      .visible = false,
      .on_navigation = make_navigation_guard(app, login, address),
      .on_new_window = make_new_window_handler(app, login),
      .kept_out_hosts = sign_in_hosts(),
  });
  if (!main_window) return fail(main_window.error());

  auto tray = app.create_tray(TraySpec{
      .id = std::string(kTrayId),
      .tooltip = "Nuvelo Desktop",
      .menu = {{"open", "פתח את נובלו"}, {"settings", "הגדרות"}, {"quit", "יציאה"}},
      .on_menu_event = [&app](const std::string& id) { handle_tray_menu_event(app, id); },
  });
  if (!tray) return fail(tray.error());

  // The upload channel carries file paths to the uploader; the restart channel carries empty
  // messages that make the folder watcher restart.
  auto [upload_tx, upload_rx] = make_channel<std::string>();
  auto [restart_tx, restart_rx] = make_channel<std::monostate>();
  // Registered before any task starts, so every task and callback finds them.
  app.manage(std::make_shared<DaemonState>(DaemonState{restart_tx, upload_tx}));
  const auto counters = std::make_shared<UploadCounters>();
  app.manage(counters);

  // What the uploader, its worker and the follow-ups use, handed to them once.
  const Spawner spawn = [&app](std::function<void(std::stop_token)> task) { app.spawn(std::move(task)); };
  const Notifier notify = [&app](std::string title, std::string body) {
    show_notification(app, std::move(title), std::move(body));
  };
  auto uploader = std::make_shared<const UploaderContext>(UploaderContext{
      .files = app,
      .notify = notify,
      .follow_ups = std::make_shared<FollowUpScheduler>(app, notify, spawn),
      .counters = counters,
      .counters_changed = [&app, counters] { update_tray_status(app, *counters); },
  });
  start_uploader(spawn, std::move(uploader), std::move(upload_rx), upload_tx);
  // The restart receiver is moved out of its shared pointer into the watcher when the task runs.
  app.spawn([&app, tx = upload_tx, rx = std::make_shared<Receiver<std::monostate>>(std::move(restart_rx))](
                std::stop_token stop) { run_folder_watcher(app, tx, std::move(*rx), stop); });
  if (inputs.updater)
    app.spawn([&app, config = *inputs.updater](std::stop_token stop) { run_update_check(app, config, stop); });

  if (!read_api_key(app)) {
    show_onboarding_window(app);
  } else {
    start_window_login(app, login);
    if (!has_hidden_flag(inputs.args)) focus_main_window(app);
  }

  // Launch files are queued last, after the uploader has been started with the upload receiver.
  const auto files = launch_file_args(inputs.args);
  if (!files.empty()) enqueue_files(app, files);
  return {};
}

}  // namespace nuvelo
