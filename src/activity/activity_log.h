#pragma once
// The activity log, uploads.log: one compact JSON object a line, keys in byte order, rotated past 5 MiB.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "base/user_files.h"

namespace nuvelo {

inline constexpr std::uintmax_t kActivityLogLimit = 5 * 1024 * 1024;

// Logs folder / uploads.log. Ends the program with "no app log dir" when no home folder exists.
fs::path activity_log_path(const UserFiles& app);
// Appends one line {ts, event, file, ...extra}; extra's members replace base keys of the same name; a non-object
// extra adds nothing. Never fails towards the caller; lines from concurrent writers stay whole.
void append_activity(const UserFiles& app, std::string_view event, std::string_view file, const nlohmann::json& extra);
// The newest `limit` lines of uploads.log, newest first, each parsed as JSON (lines that do not parse are
// skipped; a last line cut off mid-write is taken as not yet written).
std::vector<nlohmann::json> read_recent_activity(const UserFiles& app, size_t limit);

}  // namespace nuvelo
