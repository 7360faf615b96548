#pragma once
// The tray menu's actions.
#include <string_view>

#include "platform/app.h"

namespace nuvelo {

// The tray menu's handler: "open", "settings" and "quit"; any other id is ignored.
void handle_tray_menu_event(App& app, std::string_view id);

}  // namespace nuvelo
