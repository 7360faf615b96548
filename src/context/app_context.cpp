/*
 * Fills the AppContext from build constants and embedded data, and answers the lookups made on it
 * afterwards. The updater's settings travel as JSON text: updater_section writes them into the
 * shell's plugin map and updater_settings parses them back, so the two must agree on the keys
 * endpoints and pubkey. Page lookups resolve a window's page name to an embedded entry whose key
 * then picks the content type.
 */
#include "context/app_context.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"
#include "build_config.h"
#include "platform/app.h"
#include "update/semver.h"

namespace nuvelo {
namespace {

// Gives an object with a one-element endpoints array and the pubkey string, as text.
std::string updater_section(std::string_view endpoint, std::string_view pubkey) {
  return json_text(
      {{"endpoints", nlohmann::ordered_json::array({std::string(endpoint)})}, {"pubkey", std::string(pubkey)}});
}

}  // namespace

Result<PackageVersion> parse_package_version(std::string_view text) {
  auto version = parse_semver(text);
  if (!version) return fail("invalid version " + std::string(text));
  std::string pre;
  // The dot-separated pre-release identifiers are joined back into one string: "1.2.3-beta.1+exp"
  // gives pre "beta.1" and build "exp".
  for (const auto& identifier : version->pre_release) pre += (pre.empty() ? "" : ".") + identifier;
  return PackageVersion{version->major, version->minor, version->patch, std::move(pre), std::move(version->build)};
}

std::string to_string(const PackageVersion& version) {
  // The inverse of parse_package_version: the '-' and '+' parts are left out when empty, so 1.2.3
  // with no pre or build gives "1.2.3".
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre.empty()) text += "-" + version.pre;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

PageAssets embedded_page_assets() {
  PageAssets assets;
  const auto pages = embedded_pages();
  // Copies the entries, which are views of the embedded bytes, not the bytes themselves.
  assets.entries.assign(pages.begin(), pages.end());
  return assets;
}

AppContext build_app_context(PageAssets assets) {
  AppContext context;
  auto& shell = context.shell_config;
  shell.product_name = "Nuvelo Desktop";
  shell.version = build::kVersion;
  shell.identifier = std::string(kBundleId);
  shell.frontend_folder = "../src";
  shell.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};
  shell.plugins["updater"] = updater_section(build::kUpdateEndpoint, build::kUpdatePubkey);

  context.package_name = "Nuvelo Desktop";
  auto version = parse_package_version(build::kVersion);
  // The version is a constant of the build; a bad one is a defect that must stop the start.
  if (!version) throw std::runtime_error(version.error());
  context.package_version = *version;
  context.description = "Nuvelo Desktop \u2014 always-connected window + watch-folder uploader";
  context.package_id = "nuvelo-desktop";
  context.page_assets = std::move(assets);
  context.window_icon = embedded_window_icon();
  context.permission_tables = build_permission_tables();

  // The core bridge defines __SHELL__; each plugin script adds its member to it.
  static constexpr std::pair<std::string_view, std::string_view> kProperties[] = {
      {"core", ""},         {"autostart", "autostart"},       {"dialog", "dialog"},
      {"global_shortcut", "globalShortcut"}, {"notification", "notification"}, {"opener", "opener"},
      {"updater", "updater"},
  };
  // Each bridge script keeps its embedded order; a key not in kProperties gets an empty property,
  // the same as the core bridge.
  for (const auto& file : embedded_bridge_sources()) {
    std::string property;
    for (const auto& [name, prop] : kProperties) {
      if (name == file.key) property = prop;
    }
    context.bridge_scripts.push_back({std::string(file.key), std::move(property), file.bytes});
  }
  return context;
}

std::optional<EmbeddedFile> find_page_asset(const PageAssets& assets, std::string_view path) {
  auto lookup = [&](const std::string& key) -> std::optional<EmbeddedFile> {
    for (const auto& entry : assets.entries) {
      if (entry.key == key) return entry;
    }
    return std::nullopt;
  };
  // Example: "settings" tries "/settings", then "/settings.html", which hits when that page is
  // embedded. A name matching nothing falls back to "/index.html", so none comes only when that
  // page is absent too.
  const std::string key = "/" + std::string(path.empty() ? std::string_view("index.html") : path);
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto hit = lookup(candidate)) return hit;
  }
  return std::nullopt;
}

std::string_view page_content_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
  };
  for (const auto& [suffix, type] : kTypes) {
    // The first matching suffix wins and matching is case sensitive, so "A.HTML" is served as
    // application/octet-stream.
    if (key.ends_with(suffix)) return type;
  }
  return "application/octet-stream";
}

Result<UpdaterSettings> updater_settings(const AppContext& context) {
  const auto it = context.shell_config.plugins.find("updater");
  if (it == context.shell_config.plugins.end()) return fail("no updater settings");
  auto json = parse_json_strict(it->second);
  if (!json) return fail(json.error());
  const JsonValue* endpoints = json->find("endpoints");
  const JsonValue* pubkey = json->find("pubkey");
  // Both keys must be present with the right types; any non-string endpoint rejects the whole
  // section.
  if (!endpoints || !endpoints->is_array() || !pubkey || !pubkey->is_string()) return fail("bad updater settings");
  UpdaterSettings settings;
  for (const auto& e : endpoints->items) {
    if (!e.is_string()) return fail("bad updater endpoint");
    settings.endpoints.push_back(e.text);
  }
  settings.pubkey = pubkey->text;
  return settings;
}

}  // namespace nuvelo
