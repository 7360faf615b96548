/*
 * Writes or removes an XDG autostart entry that starts the running program with --hidden at login.
 * The entry's path comes from XDG_CONFIG_HOME or the home folder. Its text is built from the
 * program's own path, escaped as one Exec argument. Enabling creates the autostart folder and
 * writes the entry atomically; disabling unlinks it.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/files.h"
#include "platform/app.h"

namespace nuvelo {

std::optional<fs::path> autostart_entry_path() {
  fs::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative XDG_CONFIG_HOME is ignored and ~/.config is used instead.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    const auto home = home_dir();
    if (!home) return std::nullopt;
    config = *home / ".config";
  }
  return config / "autostart" / (std::string(kBundleId) + ".desktop");
}

std::string own_program_path() {
  std::string path(4096, '\0');
  // readlink writes no terminator, so the buffer is cut to the n bytes it returned; a failed
  // readlink gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return {};
  path.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The stripped path is returned only when a file exists there; otherwise the link text is kept
  // as the kernel gave it.
  if (path.ends_with(kDeleted)) {
    std::string original = path.substr(0, path.size() - kDeleted.size());
    std::error_code ec;
    if (fs::exists(original, ec)) return original;
  }
  return path;
}

std::string desktop_exec_argument(std::string_view arg) {
  // Quoting level: inside double quotes, '"', '`', '$' and '\' take a backslash; '%' is doubled as field
  // codes are expanded over the whole line.
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // For example, 50% becomes 50%%.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // String level of the key file, undone first by the reader: backslashes and control characters.
  std::string out;
  // Worked example: a"b becomes "a\"b" in the first pass, and this pass doubles the backslash,
  // giving "a\\"b".
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Nuvelo Desktop\n"
         "Exec=" +
         desktop_exec_argument(program) +
         " --hidden\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status enable_start_at_login() {
  const auto path = autostart_entry_path();
  if (!path) return fail("no home dir");
  if (auto made = create_folders(path->parent_path()); !made) return made;
  // The entry is written with mode 0644.
  return write_file_atomic(*path, autostart_entry_text(own_program_path()), 0644);
}

Status disable_start_at_login() {
  const auto path = autostart_entry_path();
  // Without a home folder there is no entry path, so there is nothing to remove and this counts as
  // success.
  if (!path) return {};
  // A missing entry already means disabled; only other unlink failures are reported.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(system_error_text(errno));
  return {};
}

}  // namespace nuvelo
