#include "config/api_key.h"

#include <unistd.h>

#include "base/files.h"
#include "base/text.h"

namespace nuvelo {

std::optional<fs::path> api_key_file_path(const UserFiles&) {
  const auto home = home_from_env();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / kBundleId / "api_key";
}

std::optional<std::string> read_api_key(const UserFiles& app) {
  const auto path = api_key_file_path(app);
  if (!path) return std::nullopt;
  const auto text = read_file(*path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string key = trim_unicode_whitespace(*text);
  if (key.empty()) return std::nullopt;
  return key;
}

Status write_api_key(const UserFiles& app, std::string_view key) {
  const auto path = api_key_file_path(app);
  if (!path) return fail("no home dir");
  if (auto made = create_folders(path->parent_path()); !made) return made;
  // A new file, 0600 from its creation, renamed over the old one: a reader never sees a partial key, and a link
  // planted at the path is replaced rather than followed.
  return write_file_atomic(*path, key, 0600, true);
}

void erase_api_key(const UserFiles& app) {
  if (const auto path = api_key_file_path(app)) ::unlink(path->c_str());
}

}  // namespace nuvelo
