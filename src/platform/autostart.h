#pragma once
// Start at login the way Linux desktops do it: an XDG autostart entry that launches this program with
// --hidden. Plain files, so it needs nothing of the desktop beyond the folder the session manager reads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nuvelo {

namespace fs = std::filesystem;

// $XDG_CONFIG_HOME/autostart/io.nuvelo.desktop.desktop ($XDG_CONFIG_HOME when set and absolute, else
// ~/.config); none when no home folder can be found.
std::optional<fs::path> autostart_entry_path();

// The path of the running program; an executable replaced on disk since start (the updater does that) is
// still named by its path, not by the kernel's "(deleted)" form.
std::string own_program_path();

// One argument of an Exec line: quoted, with the quoting, string and field-code escapes of the desktop-entry
// rules, so a path with spaces, quotes, '$', '%' or backslashes reaches the program unchanged.
std::string desktop_exec_argument(std::string_view arg);

// The whole entry for `program` (Exec = program --hidden).
std::string autostart_entry_text(std::string_view program);

// Writes the entry for this program (replacing an older one whole) or removes it. The error is the system's
// text.
Status enable_start_at_login();
Status disable_start_at_login();

}  // namespace nuvelo
