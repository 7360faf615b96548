#pragma once
// The rules of the command channel of the page windows, apart from how a call travels. Every call is checked
// here, whatever the page's script did: shell operations ("plugin:<area>|<command>") against the granted
// operations, page commands against the program's own gate, which admits only the embedded pages shown in the
// `settings` and `onboarding` windows.
#include "platform/app.h"
#include "platform/shell_profile.h"

namespace nuvelo {

// Routes one call. `local_page` tells whether the calling window shows one of the embedded pages. Page commands
// run through the app's command handler on the calling thread (the main thread); the reply may come later.
void route_page_call(App& app, const ShellProfile& profile, CommandCall call, bool local_page);

}  // namespace nuvelo
