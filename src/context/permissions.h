#pragma once
// Which shell operations a window's script may call. The program declares one capability, made of the shell's
// default sets and granted to the two local page windows; it is worked out into `granted_commands` once, when
// the context is built, and only that result is consulted at run time (by the command channel).
#include "platform/permissions.h"

namespace nuvelo {

PermissionTables build_permission_tables();

}  // namespace nuvelo
