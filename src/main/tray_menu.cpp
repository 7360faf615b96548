#include "main/tray_menu.h"

#include <cstdlib>

#include "runtime/windows.h"

namespace nuvelo {

void handle_tray_menu_event(App& app, std::string_view id) {
  if (id == "open") {
    focus_main_window(app);
  } else if (id == "settings") {
    show_settings_window(app);
  } else if (id == "quit") {
    // When the loop cannot be asked to end, end the process here; exit() still runs the static clean-up.
    if (!app.exit(0)) std::exit(0);
  }
}

}  // namespace nuvelo
