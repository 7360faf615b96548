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

class UserFiles {
 public:
  virtual ~UserFiles() = default;

  // Per-user folders: $HOME/Library/Application Support/io.nuvelo.desktop and $HOME/Library/Logs/io.nuvelo.desktop
  // (HOME when set and not empty, else the user database). None when no home folder can be found.
  std::optional<fs::path> support_dir() const;
  std::optional<fs::path> logs_dir() const;

  virtual const Clock& clock() const = 0;
};

}  // namespace nuvelo
