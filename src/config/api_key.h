#pragma once
// The API key, stored alone in `api_key` (0600) beside config.json. Its path takes the home folder from HOME alone.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/user_files.h"

namespace nuvelo {

// $HOME/Library/Application Support/io.nuvelo.desktop/api_key; none when HOME is unset or empty.
std::optional<fs::path> api_key_file_path(const UserFiles& app);
// The stored key trimmed of Unicode white space; none when absent, unreadable, not UTF-8 or blank.
std::optional<std::string> read_api_key(const UserFiles& app);
// Stores the key exactly; "no home dir" without HOME, else the system's error text.
Status write_api_key(const UserFiles& app, std::string_view key);
// Removes the file; every failure is ignored.
void erase_api_key(const UserFiles& app);

}  // namespace nuvelo
