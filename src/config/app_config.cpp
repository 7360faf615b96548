/*
 * Reads and writes the settings record as config.json in the support folder. Parsing goes from
 * text to strict JSON to app_config_from_json, which starts from the defaults and lets read_field
 * overwrite one field per recognised key or array position, with a type check on each.
 * load_app_config falls back to the defaults on any failure. save_app_config first checks the
 * current file with the same reader and moves a file it cannot read aside before the atomic write.
 */
#include "config/app_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/fatal.h"
#include "base/files.h"
#include "base/json_write.h"
#include "base/text.h"
#include "build_config.h"

namespace nuvelo {
namespace {

// Overwrites only the one field named, and only when the value has that field's JSON type; false
// tells the caller to reject the whole record. Skip accepts any value.
bool read_field(AppConfig& config, SettingsField field, const JsonValue& v) {
  switch (field) {
    case SettingsField::ApiBase:
    case SettingsField::ApiKeyHeader:
    case SettingsField::UploadField: {
      if (!v.is_string()) return false;
      std::string& target = field == SettingsField::ApiBase        ? config.api_base
                            : field == SettingsField::ApiKeyHeader ? config.api_key_header
                                                                   : config.upload_field;
      target = v.text;
      return true;
    }
    case SettingsField::WatchFolders: {
      if (!v.is_array()) return false;
      std::vector<std::string> folders;
      for (const auto& item : v.items) {
        if (!item.is_string()) return false;
        folders.push_back(item.text);
      }
      config.watch_folders = std::move(folders);
      return true;
    }
    case SettingsField::Autostart:
      if (!v.is_bool()) return false;
      config.autostart = v.boolean;
      return true;
    case SettingsField::Skip:
      return true;
  }
  // Reached only by a value outside the enum's six members.
  return false;
}

// The settings in the file (the defaults when there is no file), or none when a file is there that cannot be
// read as settings.
std::optional<AppConfig> read_config_file(const fs::path& path) {
  const auto text = read_file(path);
  if (!text) {
    struct stat st {};
    // Only a path that does not exist at all counts as no file; lstat still sees a link whose
    // target is gone, and any other read failure gives none.
    if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return default_settings();
    return std::nullopt;
  }
  if (!is_valid_utf8(*text)) return std::nullopt;
  const auto value = parse_json_strict(*text);
  if (!value) return std::nullopt;
  auto config = app_config_from_json(*value);
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace

AppConfig default_settings() {
  return AppConfig{build::kServiceOrigin, "authorization", "files", {}, true};
}

SettingsField settings_field_from_key(std::string_view key) {
  if (key == "api_base") return SettingsField::ApiBase;
  if (key == "api_key_header") return SettingsField::ApiKeyHeader;
  if (key == "upload_field") return SettingsField::UploadField;
  if (key == "watch_folders") return SettingsField::WatchFolders;
  if (key == "autostart") return SettingsField::Autostart;
  return SettingsField::Skip;
}

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string service_base(const AppConfig& config) { return trim_trailing_slashes(config.api_base); }

Result<AppConfig> app_config_from_json(const JsonValue& value) {
  AppConfig config = default_settings();
  if (value.is_object()) {
    // One flag per field, indexed by the enum's value; Skip keys are passed over before indexing,
    // so five flags cover all the rest. A key given twice fails even when both values agree.
    bool seen[5] = {};
    for (const auto& [key, member] : value.members) {
      const SettingsField field = settings_field_from_key(key);
      if (field == SettingsField::Skip) continue;
      bool& was_seen = seen[static_cast<int>(field)];
      if (was_seen) return fail("duplicate field `" + key + "`");
      was_seen = true;
      if (!read_field(config, field, member)) return fail("invalid type for `" + key + "`");
    }
    return config;
  }
  if (value.is_array()) {
    if (value.items.size() > 5) return fail("invalid length " + std::to_string(value.items.size()));
    for (size_t i = 0; i < value.items.size(); ++i)
      if (!read_field(config, static_cast<SettingsField>(i), value.items[i]))
        return fail("invalid type for element " + std::to_string(i));
    return config;
  }
  return fail("expected an object or an array");
}

nlohmann::ordered_json app_config_json(const AppConfig& config) {
  // ordered_json keeps the members in the order written here, which fixes the order of the keys in
  // the file.
  return {
      {"api_base", config.api_base},
      {"api_key_header", config.api_key_header},
      {"upload_field", config.upload_field},
      {"watch_folders", config.watch_folders},
      {"autostart", config.autostart},
  };
}

std::string app_config_text(const AppConfig& config) { return json_text(app_config_json(config), 2); }

fs::path config_file_path(const UserFiles& app) {
  const auto dir = app.support_dir();
  if (!dir) fatal_error("no app config dir");
  return *dir / "config.json";
}

AppConfig load_app_config(const UserFiles& app) {
  return read_config_file(config_file_path(app)).value_or(default_settings());
}

Status save_app_config(const UserFiles& app, const AppConfig& config) {
  const fs::path path = config_file_path(app);
  if (auto made = create_folders(path.parent_path()); !made) return made;
  // A file that is there but loads as the defaults would be lost for good: keep it aside (one generation), so
  // the settings it held can still be repaired by hand.
  if (!read_config_file(path)) {
    fs::path aside = path;
    aside += ".damaged";
    (void)::rename(path.c_str(), aside.c_str());
  }
  return write_file_atomic(path, app_config_text(config));
}

}  // namespace nuvelo
