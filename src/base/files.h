#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_version.h"
#include "base/result.h"

namespace nuvelo {

namespace fs = std::filesystem;

// HOME when set and not empty, else the home folder of the user database; none when neither exists.
std::optional<fs::path> home_dir();
// HOME alone (set and not empty).
std::optional<fs::path> home_from_env();

// `name` below `folder`, as path text: one '/' between them unless `folder` already ends with one (an empty
// folder gives `name` alone).
std::string join_path(std::string_view folder, std::string_view name);

// The text of the current errno, as the system describes it.
std::string system_error_text(int err);

// Creates a folder with its missing parents (0777 before the umask). Answers the system's error text on
// failure.
Status create_folders(const fs::path& folder);

// Reads a whole file; the error text is the system's.
Result<std::string> read_file(const fs::path& path);
// Reads what is left of an open file to its end; fails (the system's text) on a read error, or when there is
// more than `most` bytes.
Result<std::string> read_to_end(int fd, std::uint64_t most = UINT64_MAX);

// Replaces `path` whole: a new file beside it, created with `mode` (before the umask unless `exact_mode`),
// written, flushed to disk and renamed over the target. A failure at any point leaves the old file as it was.
// A symbolic link at `path` is replaced, not followed. `written`, when given, receives the version of the new
// file as it stands at `path` after the rename, so that a caller can tell its own file from a later one; none
// when it cannot be told, as when another program wrote into the file at once.
Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode = 0666,
                         bool exact_mode = false, std::optional<FileVersion>* written = nullptr);

}  // namespace nuvelo
