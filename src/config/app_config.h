#pragma once
// The user's settings record and its file, config.json.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/user_files.h"

namespace nuvelo {

struct AppConfig {
  std::string api_base;
  std::string api_key_header;
  std::string upload_field;
  std::vector<std::string> watch_folders;
  bool autostart = true;
  bool operator==(const AppConfig&) const = default;
};

enum class SettingsField { ApiBase, ApiKeyHeader, UploadField, WatchFolders, Autostart, Skip };

AppConfig default_settings();
// Matches a key exactly (byte for byte) against the five field names; any other key is to be skipped.
SettingsField settings_field_from_key(std::string_view key);
// Removes every '/' at the end, nothing else.
std::string trim_trailing_slashes(std::string_view text);
// api_base without its trailing slashes: what every network user appends its paths to.
std::string service_base(const AppConfig& config);

// Reads settings from a parsed JSON value (object or array form) with the file's rules; an error when the value
// breaks them. Absent keys take their defaults. Also serves the page command save_settings.
Result<AppConfig> app_config_from_json(const JsonValue& value);
// The five fields as a JSON object, in the file's order: the file and the settings page get the same object.
nlohmann::ordered_json app_config_json(const AppConfig& config);
// The byte-exact pretty form of config.json (no final line end).
std::string app_config_text(const AppConfig& config);

// Support folder / config.json. Ends the program with "no app config dir" when no home folder exists.
fs::path config_file_path(const UserFiles& app);
// Never fails: a missing, unreadable or malformed file gives the defaults.
AppConfig load_app_config(const UserFiles& app);
// Atomic whole-file replace; the error is the system's text.
Status save_app_config(const UserFiles& app, const AppConfig& config);

}  // namespace nuvelo
