#pragma once
// pending.json beside state.json: the documents handed to the program from outside the watched folders whose
// upload found the network down. No scan finds such a document again, so the list carries it over an exit and
// the next start queues it again.
#include <optional>
#include <string>
#include <vector>

#include "base/user_files.h"

namespace nuvelo {

// Support folder / pending.json; none without a home folder.
std::optional<fs::path> pending_uploads_path(const UserFiles& files);

// The paths in the list, in order. A missing, unreadable or damaged list, or anything but a regular file,
// gives none.
std::vector<std::string> load_pending_uploads(const UserFiles& files);

// The list's pretty form: {"paths": [...]}, two spaces a level, no final line end.
std::string pending_uploads_text(const std::vector<std::string>& paths);

// Replaces the list whole (write_file_atomic); an empty list removes the file. Failures are ignored: the
// document then waits for the next health check of this run only, as before the list.
void save_pending_uploads(const UserFiles& files, const std::vector<std::string>& paths);

}  // namespace nuvelo
