#pragma once
// The once-per-start update check: a newer signed version is downloaded and installed for the next launch, in the
// background and without asking. Success leaves one `updated` activity line and one notification; every failure
// ends the task silently.
#include <stop_token>

#include "context/app_context.h"
#include "platform/app.h"
#include "update/updater.h"

namespace nuvelo {

// Runs to its end once, with the updater settings and version of `context`. `stop` cancels a transfer in progress
// when the program ends.
void run_update_check(App& app, const AppContext& context, std::stop_token stop = {});
// The same with the updater's configuration given whole.
void run_update_check(App& app, UpdaterConfig config, std::stop_token stop = {});

}  // namespace nuvelo
