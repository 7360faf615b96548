/*
 * Routes each call from a page window by its command name. Shell operations are checked against
 * the profile's permissions and then answered here from the profile or the calling window. Every
 * other command is accepted only from an embedded page in one of the profile's page windows, and
 * is then handed to the app's command handler.
 */
#include "platform/command_channel.h"

#include <algorithm>

#include "base/text.h"

namespace nuvelo {
namespace {

// The shell operations this shell carries out. Granted operations it does not carry out are answered with an
// error; operations that are not granted never get this far.
void run_shell_operation(App& app, const ShellProfile& profile, const CommandCall& call) {
  // Each branch replies at once through call.reply; an unknown but granted name still gets an
  // error reply.
  const std::string& key = call.command;
  if (key == "plugin:app|name") {
    call.reply.ok(json_string(profile.package_name));
  } else if (key == "plugin:app|version") {
    call.reply.ok(json_string(profile.version));
  } else if (key == "plugin:app|identifier") {
    call.reply.ok(json_string(profile.identifier));
  } else if (key == "plugin:window|title" || key == "plugin:window|label") {
    const auto window = app.window(call.window);
    if (!window) {
      call.reply.error("window " + call.window + " not found");
    } else {
      call.reply.ok(json_string(key == "plugin:window|title" ? window->title() : window->label()));
    }
  } else {
    call.reply.error("Command " + key + " not available");
  }
}

}  // namespace

void route_page_call(App& app, const ShellProfile& profile, CommandCall call, bool local_page) {
  // This check comes before the page-window gate, so whether a granted operation works from a
  // non-local page is decided only by check_shell_operation.
  if (is_shell_operation(call.command)) {
    if (auto allowed = check_shell_operation(profile.permissions, call.command, call.window, local_page);
        !allowed) {
      call.reply.error(allowed.error());
      return;
    }
    run_shell_operation(app, profile, call);
    return;
  }
  // Both conditions must hold: the page is embedded, and the window is listed in page_windows.
  if (!local_page || std::ranges::find(profile.page_windows, call.window) == profile.page_windows.end()) {
    call.reply.error("Command " + call.command + " not allowed in this window");
    return;
  }
  const CommandHandler handler = app.command_handler();
  // A missing handler, or a handler that returns false, means the command is not found. A true
  // return leaves the reply to the handler.
  if (!handler || !handler(call)) call.reply.error("Command " + call.command + " not found");
}

}  // namespace nuvelo
