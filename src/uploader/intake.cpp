/*
 * Picks file paths out of argument lists and puts supported documents on the upload queue. Both
 * filters step an ArgCursor through next_candidate, which skips options, and keep an argument only
 * when stat succeeds on it; the list helpers repeat one step until it yields none.
 */
#include "uploader/intake.h"

#include <sys/stat.h>

#include "base/files.h"
#include "runtime/daemon_state.h"
#include "watcher/document_filter.h"

namespace nuvelo {

namespace {

bool metadata_readable(const std::string& path) {
  // c_str() would cut the path at an embedded NUL and stat another name, so such text is rejected.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The next argument that is not an option; the caller decides how it names a file.
const std::string* next_candidate(ArgCursor& cursor) {
  while (cursor.next < cursor.args.size()) {
    const std::string& arg = cursor.args[cursor.next++];
    // An empty argument is returned, not skipped; stat fails on it, so the caller drops it.
    if (!arg.empty() && arg.front() == '-') continue;
    return &arg;
  }
  return nullptr;
}

}  // namespace

void enqueue_files(App& app, std::span<const std::string> paths) {
  const auto daemon = app.state<DaemonState>();
  if (!daemon) return;
  uint32_t sent = 0;
  for (const auto& path : paths) {
    if (!is_supported_document(path)) continue;
    daemon->upload_sender.send(path);  // a closed queue drops it; the user is told all the same
    ++sent;
  }
  // No supported path means no notification; one sent path gets its own text, and more get a
  // count-prefixed one.
  if (sent == 0) return;
  show_notification(app, "Nuvelo",
                    sent == 1 ? "מסמך אחד נשלח לנובלו" : std::to_string(sent) + " מסמכים נשלחו לנובלו");
}

std::optional<std::string> next_launch_file_arg(ArgCursor& cursor) {
  while (const std::string* arg = next_candidate(cursor))
    if (metadata_readable(*arg)) return *arg;
  return std::nullopt;
}

std::optional<std::string> next_instance_file_arg(ArgCursor& cursor, const std::string& working_folder) {
  while (const std::string* arg = next_candidate(cursor)) {
    std::string path = *arg;
    // Absolute paths, empty arguments and a launch without a working folder keep their text as
    // given.
    if (!path.empty() && path.front() != '/' && !working_folder.empty()) path = join_path(working_folder, path);
    if (metadata_readable(path)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> launch_file_args(std::span<const std::string> argv) {
  std::vector<std::string> out;
  ArgCursor cursor{argv};
  while (auto arg = next_launch_file_arg(cursor)) out.push_back(std::move(*arg));
  return out;
}

std::vector<std::string> launch_file_args() {
  const auto argv = process_arguments();
  return launch_file_args(argv);
}

std::vector<std::string> instance_file_args(std::span<const std::string> args, const std::string& working_folder) {
  std::vector<std::string> out;
  ArgCursor cursor{args};
  while (auto arg = next_instance_file_arg(cursor, working_folder)) out.push_back(std::move(*arg));
  return out;
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  auto text = read_file("/proc/self/cmdline");
  if (!text) return args;
  // NUL-separated, each argument ending in a NUL.
  size_t start = 0;
  // A final NUL leaves start at the size and ends the loop, so "a\0b\0" gives two arguments, not a
  // third empty one; a last argument lacking its NUL is still taken.
  while (start < text->size()) {
    const size_t end = text->find('\0', start);
    if (end == std::string::npos) {
      args.push_back(text->substr(start));
      break;
    }
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace nuvelo
