#pragma once
// The page commands: the only way the settings and onboarding pages reach the rest of the system.
#include <string>

#include "platform/app.h"

namespace nuvelo {

// The shell's command handler. Runs one call on the main thread and answers false, without touching the
// reply, when its name is not a page command (the channel refuses it as unknown). Otherwise the call is
// answered exactly once: before handle_command returns, or later for pick_folder and start_pairing, whose
// waits never hold the main loop. Calls from any window but `settings` and `onboarding` are refused and run
// nothing. Arguments are never logged or echoed in an answer.
bool handle_command(App& app, CommandCall& call);

// The JSON array of the newest activity lines, newest first (at most 50 lines looked at).
std::string recent_activity_json(const App& app);

}  // namespace nuvelo
