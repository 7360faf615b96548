#pragma once
// The page commands: the only way the settings and onboarding pages reach the rest of the system.
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/app.h"

namespace nuvelo {

// One call of a page command, as the command channel hands it over.
struct PageCall {
  std::string name;    // the command name, compared exactly
  std::string args;    // the arguments object as the page sent it, JSON text ("" counts as {})
  std::string window;  // label of the calling window
};

// A command's answer: its JSON value as compact JSON text, or an error text that the page receives as the
// rejection of its call.
using PageAnswer = Result<std::string>;
using PageReply = std::function<void(PageAnswer)>;

// Runs one call on the main thread. Answers false, without touching `reply`, when `name` is not a page command
// (the channel refuses it as unknown). Otherwise `reply` is called exactly once: before handle_command returns,
// or later on the main thread for pick_folder and start_pairing, whose waits never hold the main loop. Calls
// from any window but `settings` and `onboarding` are refused and run nothing. Arguments are never logged or
// echoed in an answer.
bool handle_command(App& app, const PageCall& call, PageReply reply);

// The JSON array of the newest activity lines, newest first (at most 50 lines looked at).
std::string recent_activity_json(const App& app);

}  // namespace nuvelo
