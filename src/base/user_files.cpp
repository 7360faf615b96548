#include "base/user_files.h"

#include "base/files.h"

namespace nuvelo {

std::optional<fs::path> UserFiles::support_dir() const {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / kBundleId;
}

std::optional<fs::path> UserFiles::logs_dir() const {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Logs" / kBundleId;
}

}  // namespace nuvelo
