#include "platform/app.h"

#include <unistd.h>

#include "base/files.h"

namespace nuvelo {

std::optional<fs::path> App::support_dir() const {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / kBundleId;
}

std::optional<fs::path> App::logs_dir() const {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Logs" / kBundleId;
}

std::string App::host_name() const {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace nuvelo
