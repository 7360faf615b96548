#pragma once
// What the shell is told of the program when it starts, as plain values: its names, the window icon, the
// embedded pages it serves, the scripts its page windows get and the grants the command channel checks. The
// program fills it from its build-time record (src/context); the shell knows nothing beyond it.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/permissions.h"

namespace nuvelo {

// Pixels as red, green, blue, alpha bytes, rows from top to bottom.
struct ShellIcon {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const std::uint8_t> rgba;
};

// An embedded page as the page scheme serves it.
struct ServedPage {
  std::string_view bytes;
  std::string_view content_type;
};

struct ShellProfile {
  std::string package_id;    // the program's name to the desktop; also names the icon file
  std::string package_name;  // the application's name; notifications come from it
  std::string version;       // answered to "plugin:app|version"
  std::string identifier;    // answered to "plugin:app|identifier"
  std::optional<ShellIcon> window_icon;
  // Put into the pages of page windows ahead of their own scripts, in this order.
  std::vector<std::string_view> page_scripts;
  // The embedded page for the path of a page address ("settings.html"); none when there is none.
  std::function<std::optional<ServedPage>(std::string_view path)> find_page;
  PermissionTables permissions;
  // The program's own gate for page commands: the labels of the windows that show its embedded pages.
  std::vector<std::string> page_windows;
};

}  // namespace nuvelo
