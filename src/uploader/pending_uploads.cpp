#include "uploader/pending_uploads.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/unique_fd.h"

namespace nuvelo {
namespace {

// Far more than any list the program writes (paths of documents handed over while offline): a larger file is
// not this program's and is not read.
constexpr off_t kMostBytes = 4 << 20;

// The bytes of a regular file of a sane size; opened without blocking, so a FIFO in its place holds nothing
// up.
std::optional<std::string> read_list_file(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMostBytes)
    return std::nullopt;
  auto bytes = read_to_end(fd.get(), kMostBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<fs::path> pending_uploads_path(const UserFiles& files) {
  const auto dir = files.support_dir();
  if (!dir) return std::nullopt;
  return *dir / "pending.json";
}

std::vector<std::string> load_pending_uploads(const UserFiles& files) {
  std::vector<std::string> paths;
  const auto path = pending_uploads_path(files);
  if (!path) return paths;
  const auto bytes = read_list_file(*path);
  if (!bytes) return paths;
  const auto value = parse_json_strict(*bytes);
  if (!value || !value->is_object()) return paths;
  const JsonValue* list = value->find("paths");
  if (!list || !list->is_array()) return paths;
  for (const auto& item : list->items) {
    if (item.is_string() && !item.text.empty()) paths.push_back(item.text);
  }
  return paths;
}

std::string pending_uploads_text(const std::vector<std::string>& paths) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : paths) list.push_back(p);
  return json_text(nlohmann::ordered_json{{"paths", std::move(list)}}, 2);
}

void save_pending_uploads(const UserFiles& files, const std::vector<std::string>& paths) {
  const auto path = pending_uploads_path(files);
  if (!path) return;
  if (paths.empty()) {
    std::error_code ignored;
    fs::remove(*path, ignored);
    return;
  }
  (void)create_folders(path->parent_path());
  (void)write_file_atomic(*path, pending_uploads_text(paths));
}

}  // namespace nuvelo
