#pragma once
// The one record of the build-time configuration: who the program is, how its shell is set up, the embedded
// pages, the window icon, the scripts page windows get and the permission tables. Filled once at start and
// read-only afterwards; nothing in it comes from the user's settings or the disk.
#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "context/embedded.h"
#include "context/permissions.h"

namespace nuvelo {

struct PackageVersion {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, after '-'
  std::string build;  // build tag, after '+'
  bool operator==(const PackageVersion&) const = default;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with the semantic-version grammar the updater uses (update/semver.h).
Result<PackageVersion> parse_package_version(std::string_view text);
std::string to_string(const PackageVersion& version);

// How the shell is set up. At run time only `identifier` (answered to pages) and `plugins` (the updater's
// settings) are read; the other fields record choices that the code carries out without consulting them: no
// declared windows or tray (setup_app makes them), the global bridge on (page windows get __SHELL__ from the
// bridge scripts), no content-security policy (pages are served without one), no isolation, no asset protocol.
struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_folder;            // the folder whose files became the embedded pages
  std::vector<std::string> bundle_icons;  // the first is the window icon's source
  std::vector<std::string> declared_windows;  // none: every window is made in code
  std::optional<std::string> declared_tray;   // none: the tray icon is made in code
  bool private_api_enabled = false;
  bool global_bridge_enabled = true;
  bool gtk_application_id_enabled = false;
  std::optional<std::string> content_security_policy;
  bool prototype_freeze_enabled = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation_enabled = false;
  std::optional<std::vector<std::pair<std::string, std::string>>> custom_headers;
  std::map<std::string, std::string> plugins;  // section name -> its settings as JSON object text
};

// The embedded pages, keyed "/<file name>".
struct PageAssets {
  std::vector<EmbeddedFile> entries;
  std::vector<std::string> global_csp_hashes;
  std::map<std::string, std::vector<std::string>> page_csp_hashes;
};

// The pages that were embedded when the program was built.
PageAssets embedded_page_assets();

// A script the shell puts into the pages of its page windows, ahead of the page's own scripts.
struct BridgeScript {
  std::string name;
  std::string property;  // the member of __SHELL__ it adds ("" for the core bridge, which defines __SHELL__)
  std::string_view source;
};

struct AppContext {
  ShellConfig shell_config;
  std::string package_name;
  PackageVersion package_version;
  std::string authors;
  std::string description;
  std::string package_id;
  PageAssets page_assets;
  std::optional<RgbaImage> window_icon;
  // The command channel consults only `granted_commands`; the sections are what it was worked out from.
  PermissionTables permission_tables;
  // The shell installs `source` in this order; `name` and `property` say which __SHELL__ member each adds.
  std::vector<BridgeScript> bridge_scripts;
};

AppContext build_app_context(PageAssets assets);

// The page at `path` (the page name from a window's URL, such as "settings.html"; an empty path stands for
// "index.html"): the key is "/" and the path, tried as it is, with ".html", with "/index.html", and at last
// "/index.html" itself. Gives the entry that hit, with its key.
std::optional<EmbeddedFile> find_page_asset(const PageAssets& assets, std::string_view path);

// The content type a page is served with, taken from its name.
std::string_view page_content_type(std::string_view key);

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
};
// The `updater` section of the shell's plugin settings.
Result<UpdaterSettings> updater_settings(const AppContext& context);

}  // namespace nuvelo
