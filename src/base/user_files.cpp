/*
 * Derives the support and logs folder paths under the home folder's Library and lets a UserFiles
 * handle answer them, with none for both when no home was found.
 */
#include "base/user_files.h"

#include "base/files.h"

namespace nuvelo {

std::optional<UserFolders> find_user_folders() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  return UserFolders{*home / "Library" / "Application Support" / kBundleId,
                     *home / "Library" / "Logs" / kBundleId};
}

std::optional<fs::path> UserFiles::support_dir() const {
  if (!folders_) return std::nullopt;
  return folders_->support;
}

std::optional<fs::path> UserFiles::logs_dir() const {
  if (!folders_) return std::nullopt;
  return folders_->logs;
}

}  // namespace nuvelo
