#pragma once
// A system-wide keyboard shortcut through keybinder (X11).
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nuvelo {

// "CmdOrCtrl+Shift+V" -> "<Ctrl><Shift>V": modifiers CmdOrCtrl/CommandOrControl/Ctrl/Control, Shift, Alt/Option,
// Super/Meta and one key. An error text names what did not parse.
Result<std::string> parse_shortcut(std::string_view text);

// Binds the accelerator for the life of the process; `on_press` runs on the main thread at each press (X11
// reports no release). Must be called on the main thread after GTK is initialised. An error when another client
// holds the key or there is no X11 display.
Status bind_global_shortcut(const std::string& accelerator, std::function<void()> on_press);

}  // namespace nuvelo
