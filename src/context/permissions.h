#pragma once
// Which shell operations a window's script may call. The program declares one capability, made of the shell's
// default sets and granted to the two local page windows; it is worked out into `granted_commands` once, when
// the context is built, and only that result is consulted at run time.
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
  bool local_pages_only = true;         // only content served from the embedded pages
  std::vector<std::string> windows;     // exact window labels
  std::vector<std::string> webviews;    // exact web view labels; none named
};

struct PermissionTables {
  std::vector<PermissionSection> permission_sections;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> granted_commands;
};

PermissionTables build_permission_tables();

// Operation keys start with "plugin:"; the program's own page commands are plain names.
bool is_shell_operation(std::string_view command);

// Passes when some grant of `key` names `window` exactly and the calling page is local content; otherwise the
// refusal "Command {key} not allowed by ACL".
Status check_shell_operation(const PermissionTables& tables, std::string_view key, std::string_view window,
                             bool local_page);

}  // namespace nuvelo
