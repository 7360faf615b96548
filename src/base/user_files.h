#pragma once
// Where the program keeps its per-user files, and the clock that stamps what is written there: all that the
// settings, the upload record and the activity log need of the program. The application handle is one.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace nuvelo {

namespace fs = std::filesystem;

inline constexpr std::string_view kBundleId = "io.nuvelo.desktop";

// The two per-user folders.
struct UserFolders {
  fs::path support;  // <home>/Library/Application Support/io.nuvelo.desktop
  fs::path logs;     // <home>/Library/Logs/io.nuvelo.desktop
};

// From the home folder (HOME when set and not empty, else the user database); none when there is none.
std::optional<UserFolders> find_user_folders();

class UserFiles {
 public:
  // The folders are found once, when the handle is made.
  UserFiles() : folders_(find_user_folders()) {}
  virtual ~UserFiles() = default;

  // None when no home folder could be found; start-up ends the program then.
  const std::optional<UserFolders>& folders() const { return folders_; }
  std::optional<fs::path> support_dir() const;
  std::optional<fs::path> logs_dir() const;

  virtual const Clock& clock() const = 0;

 private:
  std::optional<UserFolders> folders_;
};

}  // namespace nuvelo
