#pragma once
// Which shell operations a window's script may call, as the command channel checks them on every call. The
// program fills the tables once at start (src/context/permissions.h); only `granted_commands` is consulted at
// run time.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nuvelo {

// One named permission of a section: the operations it allows or denies.
struct Permission {
  std::string name;
  std::vector<std::string> allow;  // operation keys, "plugin:<area>|<command>"
  std::vector<std::string> deny;
  std::vector<std::string> scope;  // URL patterns, for the few permissions that carry one
};

struct PermissionSection {
  std::string name;  // "core:window", "dialog", ...
  std::vector<Permission> permissions;
  // Names of permissions in this section, or of other sections' default sets ("core:app:default").
  std::vector<std::string> default_set;
};

// Where one granted operation may be called from.
struct CommandGrant {
  bool local_pages_only = true;       // only content served from the embedded pages
  std::vector<std::string> windows;   // exact window labels
  std::vector<std::string> webviews;  // exact web view labels; none named
};

struct PermissionTables {
  std::vector<PermissionSection> permission_sections;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> granted_commands;
};

// Operation keys start with "plugin:"; the program's own page commands are plain names.
bool is_shell_operation(std::string_view command);

// Passes when some grant of `key` names `window` exactly and the calling page is local content; otherwise the
// refusal "Command {key} not allowed by ACL".
Status check_shell_operation(const PermissionTables& tables, std::string_view key, std::string_view window,
                             bool local_page);

}  // namespace nuvelo
