#pragma once
// Ending this computer's connection to the user's account: the key revoked at the service and forgotten here.
#include <stop_token>
#include <string>

#include "platform/app.h"

namespace nuvelo {

// Asks the service to revoke `key` (read by the caller before the key file went away) and logs the answer's
// status, 0 when the request failed. Task body; no retry.
void send_disconnect_request(App& app, std::string key, std::stop_token stop = {});

// The user signed out in the web application: revoke the key remotely (a task nobody waits for), erase it
// here, restart the folder watcher, log, notify, hide the main window and show onboarding again. Main thread.
void disconnect_device(App& app);

}  // namespace nuvelo
