#pragma once
// The one door through which files handed to the program (launch arguments, a second launch, opened files, the
// clipboard capture) reach the upload queue.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/app.h"

namespace nuvelo {

// Sends the paths that pass the document filter, in order, on the upload queue of the registered DaemonState
// and tells the user in one notification how many were sent. Without a registered DaemonState it does nothing.
// Any thread.
void enqueue_files(App& app, std::span<const std::string> paths);

// A place in an argument list whose first element is the launching program's own path.
struct ArgCursor {
  std::span<const std::string> args;
  size_t next = 1;  // the program's own path is never a file argument
};

// The argument filter, one step: the next argument that does not begin with '-' and names something whose
// metadata can be read (symbolic links followed), or none at the end of the list.
// This process's own arguments: an argument that passes keeps its exact text.
std::optional<std::string> next_launch_file_arg(ArgCursor& cursor);
// A second launch's arguments: a relative path is taken against that launch's working folder (when it handed
// one over) and comes out joined to it, since this process may run in another folder.
std::optional<std::string> next_instance_file_arg(ArgCursor& cursor, const std::string& working_folder);

// This process's arguments that pass the filter, in order.
std::vector<std::string> launch_file_args();
// The same over a given argument list (the program's own path first).
std::vector<std::string> launch_file_args(std::span<const std::string> argv);
// A second launch's arguments that pass the filter, in order.
std::vector<std::string> instance_file_args(std::span<const std::string> args, const std::string& working_folder);

// This process's argument list as the system recorded it.
std::vector<std::string> process_arguments();

}  // namespace nuvelo
