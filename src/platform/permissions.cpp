/*
 * Checks a shell operation against the granted-command table: some grant of the key must name the
 * window exactly, and a grant limited to local pages also needs local_page.
 */
#include "platform/permissions.h"

#include <algorithm>

namespace nuvelo {

bool is_shell_operation(std::string_view command) { return command.starts_with("plugin:"); }

Status check_shell_operation(const PermissionTables& tables, std::string_view key, std::string_view window,
                             bool local_page) {
  if (const auto it = tables.granted_commands.find(key); it != tables.granted_commands.end()) {
    for (const auto& grant : it->second) {
      const bool window_named = std::ranges::find(grant.windows, window) != grant.windows.end();
      // The first grant that matches passes. A grant with local_pages_only false also admits pages
      // that are not local.
      if (window_named && (local_page || !grant.local_pages_only)) return {};
    }
  }
  return fail("Command " + std::string(key) + " not allowed by ACL");
}

}  // namespace nuvelo
