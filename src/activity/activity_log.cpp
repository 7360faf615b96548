#include "activity/activity_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fatal.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace nuvelo {
namespace {

// One writer at a time within the process: the rotation test, the rename and the append form one step, so a
// rotation never moves away a line another task has just written, and lines never interleave.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

fs::path activity_log_path(const UserFiles& app) {
  const auto dir = app.logs_dir();
  if (!dir) fatal_error("no app log dir");
  return *dir / "uploads.log";
}

void append_activity(const UserFiles& app, std::string_view event, std::string_view file, const nlohmann::json& extra) {
  const fs::path path = activity_log_path(app);
  // std::map orders the keys bytewise, which is the order the log promises at every depth.
  nlohmann::json line = nlohmann::json::object();
  line["ts"] = rfc3339_utc(app.clock().utc_now());
  line["event"] = std::string(event);
  line["file"] = lossy_utf8(file);
  // A member that would nest the line deeper than its reader goes is written as an empty object, as an answer
  // that is not JSON is: the line stays one that the settings page can read.
  if (extra.is_object())
    for (const auto& [key, value] : extra.items()) line[key] = json_fits_depth(value, 1) ? value : nlohmann::json::object();
  std::string text = json_text_sorted(line);
  text.push_back('\n');

  std::lock_guard lock(log_mutex());
  (void)create_folders(path.parent_path());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kActivityLogLimit) {
    fs::path older = path;
    older += ".1";
    (void)::rename(path.c_str(), older.c_str());
  }
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return;
  write_all(fd.get(), text);  // one write per line: O_APPEND keeps lines whole against other processes too
}

std::vector<nlohmann::json> read_recent_activity(const UserFiles& app, size_t limit) {
  std::vector<nlohmann::json> out;
  const auto text = read_file(activity_log_path(app));
  if (!text) return out;
  std::string_view all = *text;
  // A last line without its line feed may still be being written: when it is cut inside a character it is not
  // taken for corruption of the whole log, only left out.
  if (!all.empty() && all.back() != '\n' && !is_valid_utf8(all)) {
    const size_t last_break = all.rfind('\n');
    all = last_break == std::string_view::npos ? std::string_view{} : all.substr(0, last_break + 1);
  }
  if (!is_valid_utf8(all)) return out;

  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = all.substr(start);
      start = all.size();
    } else {
      line = all.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
    }
    lines.push_back(line);
  }
  size_t taken = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && taken < limit; ++it, ++taken) {
    // The strict reader bounds the nesting (nlohmann's writer recurses once per level) and converts numbers of
    // any size without throwing.
    if (auto value = parse_json_strict(*it)) out.push_back(to_nlohmann(*value));
  }
  return out;
}

}  // namespace nuvelo
