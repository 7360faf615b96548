#pragma once
// The build-time record as the shell is told it.
#include <memory>

#include "context/app_context.h"
#include "platform/shell_profile.h"

namespace nuvelo {

// The names, icon, bridge scripts and permission tables of `context`, and its embedded pages; the pages are
// served from `context` itself, which the profile keeps alive.
ShellProfile shell_profile(std::shared_ptr<const AppContext> context);

}  // namespace nuvelo
