// The program's entry point: crash reporting, the single-instance guard, the capture shortcut, the application
// context (built on its own thread with an 8 MiB stack), the shell, and its event loop.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "build_config.h"
#include "context/app_context.h"
#include "context/shell_profile.h"
#include "main/crash_report.h"
#include "main/events.h"
#include "main/page_commands.h"
#include "main/setup.h"
#include "platform/linux/global_shortcut.h"
#include "platform/linux/linux_app.h"
#include "platform/linux/single_instance.h"
#include "uploader/clipboard_capture.h"
#include "uploader/intake.h"

namespace nuvelo {
namespace {

constexpr const char* kCaptureShortcut = "CmdOrCtrl+Shift+V";

[[noreturn]] void die(const CrashReporter* crash, const std::string& message) {
  std::cerr << message << std::endl;
  if (crash) crash->report_fatal(message);
  std::_Exit(101);
}

// Builds the application context on a thread of its own with an 8 MiB stack, and waits for it.
Result<AppContext> build_context_on_thread() {
  struct Job {
    std::optional<AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int err = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        static_cast<Job*>(data)->context = build_app_context(embedded_page_assets());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (err != 0) return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  pthread_join(thread, nullptr);
  if (!job.context) return fail("creation of the generated application context failed");
  return std::move(*job.context);
}

std::optional<UpdaterConfig> updater_config(const AppContext& context) {
  const auto settings = updater_settings(context);
  if (!settings || settings->pubkey.empty() || settings->endpoints.empty()) return std::nullopt;
  return UpdaterConfig{.endpoints = settings->endpoints,
                       .pubkey = settings->pubkey,
                       .current_version = build::kVersion,
                       .target = {}};
}

int app_main() {
  const std::string& release = init_release_name();
  auto crash = CrashReporter::start(build::kCrashDsn, release);
  if (!crash) die(nullptr, "invalid crash-report endpoint: " + crash.error());

  const std::vector<std::string> args = process_arguments();
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();

  // The single-instance guard acts first: a second launch hands its arguments over and ends here, before any
  // window, tray icon or shortcut exists.
  auto guard = acquire_single_instance(single_instance_folder(), SecondLaunch{args, cwd});
  if (!guard) die(&*crash, "error while building Nuvelo Desktop: " + guard.error());
  if (!*guard) return 0;

  const auto shortcut = parse_shortcut(kCaptureShortcut);
  if (!shortcut) die(&*crash, "valid shortcut: " + shortcut.error());

  auto context = build_context_on_thread();
  if (!context) die(&*crash, context.error());
  const std::optional<UpdaterConfig> updater = updater_config(*context);

  auto created = LinuxApp::create(
      std::make_shared<const ShellProfile>(shell_profile(std::make_shared<const AppContext>(std::move(*context)))));
  if (!created) die(&*crash, "error while building Nuvelo Desktop: " + created.error());
  LinuxApp& app = **created;
  // The per-user folders are found once; without a home folder the settings cannot be found either, which ends
  // the start as reading them would (returning, so the single-instance guard is let go).
  if (!app.folders()) {
    std::cerr << "no app config dir" << std::endl;
    return 101;
  }

  if (auto bound = bind_global_shortcut(*shortcut, [&app] { handle_capture_shortcut(app, true); }); !bound)
    die(&*crash, "error while building Nuvelo Desktop: " + bound.error());

  app.set_command_handler([&app](CommandCall& call) { return handle_command(app, call); });
  app.set_window_event_handler([&app](Window& window, WindowEvent& event) {
    handle_main_window_event(app, window, event);
  });
  app.set_run_event_handler([](App& a, const RunEvent& event) { handle_run_event(a, event); });
  (*guard)->listen([&app](SecondLaunch launch) { handle_second_instance(app, launch.args, launch.cwd); });

  const int code = app.run(reporting_setup_failures(
      *crash, [&](App& a) { return setup_app(a, SetupInputs{args, updater}); }));
  guard->reset();
  return code;
}

}  // namespace
}  // namespace nuvelo

int main() { return nuvelo::app_main(); }
