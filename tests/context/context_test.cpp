/*
 * Checks the application context built at start-up. This covers the pages embedded from the source
 * tree's pages folder and how a request path finds one, the package identity and shell settings,
 * the updater plugin section, the decoded window icon, the ordered bridge scripts, and the
 * semantic version parser. build_app_context takes the embedded page assets, and each test
 * inspects one part of the result. Expected bytes and icons are read from under NUVELO_SOURCE_DIR,
 * so the checks follow the files on disk.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <set>

#include "base/json.h"
#include "build_config.h"
#include "context/app_context.h"
#include "platform/app.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

namespace fs = std::filesystem;
using testing::read_text;

// Embedded pages are compared with this folder, so an .html file added here but not embedded makes
// the first test fail.
const fs::path kPages = fs::path(NUVELO_SOURCE_DIR) / "pages";

TEST(PageAssets, EveryPageIsEmbeddedByteForByteAndNothingElse) {
  const PageAssets assets = embedded_page_assets();
  std::set<std::string> on_disk, embedded;
  // Only .html files count on disk. Each is keyed with a leading slash to match the embedded keys.
  for (const auto& entry : fs::directory_iterator(kPages)) {
    if (entry.path().extension() == ".html") on_disk.insert("/" + entry.path().filename().string());
  }
  for (const auto& entry : assets.entries) {
    embedded.insert(std::string(entry.key));
    // substr(1) drops the key's leading slash to form the file path under pages.
    EXPECT_EQ(entry.bytes, read_text(kPages / std::string(entry.key).substr(1))) << entry.key;
  }
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(on_disk.contains("/settings.html"));
  EXPECT_TRUE(on_disk.contains("/onboarding.html"));
  // There is no index.html in the real set, so an empty path finds nothing in the next test.
  EXPECT_FALSE(on_disk.contains("/index.html"));
  EXPECT_TRUE(assets.global_csp_hashes.empty());
  EXPECT_TRUE(assets.page_csp_hashes.empty());
}

TEST(PageAssets, LookupOfTheEmbeddedPages) {
  const PageAssets assets = embedded_page_assets();
  // key is the entry the lookup must return, or nullopt where the lookup must find nothing.
  const struct {
    std::string_view path;
    std::optional<std::string_view> key;
  } cases[] = {
      {"settings.html", "/settings.html"},
      {"onboarding.html", "/onboarding.html"},
      {"settings", "/settings.html"},  // through the ".html" step
      {"onboarding", "/onboarding.html"},
      {"", std::nullopt},  // stands for index.html, which is not embedded
      {"missing.html", std::nullopt},
      {"/settings.html", std::nullopt},  // the path comes without its leading slash
      {"Settings.html", std::nullopt},
      {"settings.html/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto hit = find_page_asset(assets, c.path);
    ASSERT_EQ(hit.has_value(), c.key.has_value()) << "path '" << c.path << "'";
    if (hit) {
      EXPECT_EQ(hit->key, *c.key);
      EXPECT_EQ(hit->bytes, read_text(kPages / std::string(c.key->substr(1))));
    }
  }
}

// Built by hand to reach fallbacks the embedded set never hits. The order is the key itself, then
// the key with .html, then the key with /index.html, and finally /index.html.
TEST(PageAssets, LookupFallsBackInOrder) {
  PageAssets assets;
  assets.entries = {{"/index.html", "root"}, {"/docs/index.html", "docs"}, {"/docs.html", "docs page"},
                    {"/a", "bare"}, {"/a.html", "a page"}};
  const struct {
    std::string_view path;
    std::string_view bytes;
  } cases[] = {
      {"a", "bare"},                 // the key itself first
      {"docs", "docs page"},         // then with ".html"
      {"docs/", "root"},             // "/docs//index.html" is no entry: the last resort
      {"", "root"},                  // an empty path is index.html
      {"nothing", "root"},
      {"a.html", "a page"},
  };
  for (const auto& c : cases) {
    const auto hit = find_page_asset(assets, c.path);
    ASSERT_TRUE(hit) << c.path;
    EXPECT_EQ(hit->bytes, c.bytes) << c.path;
  }
  PageAssets only_docs;
  only_docs.entries = {{"/docs/index.html", "docs"}};
  // With no /docs.html, docs reaches /docs/index.html. An unknown path finds nothing because this
  // set has no /index.html to fall back on.
  EXPECT_EQ(find_page_asset(only_docs, "docs")->bytes, "docs");
  EXPECT_FALSE(find_page_asset(only_docs, "other"));
}

TEST(PageAssets, ContentTypeComesFromTheName) {
  // The type follows the key's extension only. A missing or unknown extension gives
  // application/octet-stream.
  EXPECT_EQ(page_content_type("/settings.html"), "text/html");
  EXPECT_EQ(page_content_type("/onboarding.html"), "text/html");
  EXPECT_EQ(page_content_type("/app.js"), "text/javascript");
  EXPECT_EQ(page_content_type("/blob"), "application/octet-stream");
}

TEST(AppContext, IdentityAndShellSettings) {
  const AppContext c = build_app_context(embedded_page_assets());
  EXPECT_EQ(c.package_name, "Nuvelo Desktop");
  // The pre-release and build parts are empty, so to_string prints only the three numbers.
  EXPECT_EQ(c.package_version, (PackageVersion{0, 4, 3, "", ""}));
  EXPECT_EQ(to_string(c.package_version), "0.4.3");
  EXPECT_EQ(c.authors, "");
  EXPECT_EQ(c.description, "Nuvelo Desktop — always-connected window + watch-folder uploader");
  // This is a byte count: the description has 64 characters, and the dash takes three bytes in
  // UTF-8, giving 66.
  EXPECT_EQ(c.description.size(), 66u);
  EXPECT_EQ(c.package_id, "nuvelo-desktop");

  const ShellConfig& s = c.shell_config;
  EXPECT_EQ(s.product_name, "Nuvelo Desktop");
  EXPECT_EQ(s.version, "0.4.3");
  EXPECT_EQ(s.identifier, "io.nuvelo.desktop");
  // The shell identifier must equal the bundle id constant.
  EXPECT_EQ(s.identifier, kBundleId);
  EXPECT_EQ(s.frontend_folder, "../src");
  EXPECT_EQ(s.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
  // Every icon the bundle lists must exist as a file under the source folder.
  for (const auto& icon : s.bundle_icons) EXPECT_TRUE(fs::exists(fs::path(NUVELO_SOURCE_DIR) / icon)) << icon;
  EXPECT_TRUE(s.declared_windows.empty());
  EXPECT_FALSE(s.declared_tray);
  EXPECT_FALSE(s.private_api_enabled);
  EXPECT_TRUE(s.global_bridge_enabled);
  EXPECT_FALSE(s.gtk_application_id_enabled);
  EXPECT_FALSE(s.content_security_policy);
  EXPECT_FALSE(s.prototype_freeze_enabled);
  EXPECT_FALSE(s.asset_protocol_enabled);
  EXPECT_TRUE(s.asset_protocol_scope.empty());
  EXPECT_FALSE(s.isolation_enabled);
  EXPECT_FALSE(s.custom_headers);
}

TEST(AppContext, UpdaterSectionHasExactlyEndpointsAndKey) {
  const AppContext c = build_app_context(embedded_page_assets());
  // The updater is the only plugin that has a configuration section.
  ASSERT_EQ(c.shell_config.plugins.size(), 1u);
  ASSERT_TRUE(c.shell_config.plugins.contains("updater"));
  auto json = parse_json_strict(c.shell_config.plugins.at("updater"));
  ASSERT_TRUE(json) << json.error();
  ASSERT_TRUE(json->is_object());
  // Member order matters too: endpoints must come before pubkey, as in the compact text compared
  // next.
  ASSERT_EQ(json->members.size(), 2u);
  EXPECT_EQ(json->members[0].first, "endpoints");
  EXPECT_EQ(json->members[1].first, "pubkey");
  EXPECT_EQ(c.shell_config.plugins.at("updater"), R"({"endpoints":[")" + std::string(build::kUpdateEndpoint) +
                                                      R"("],"pubkey":")" + std::string(build::kUpdatePubkey) + R"("})");

  // updater_settings reads that same section back into fields. On failure, its error text is
  // printed.
  auto updater = updater_settings(c);
  ASSERT_TRUE(updater) << updater.error();
  EXPECT_EQ(updater->endpoints, std::vector<std::string>{build::kUpdateEndpoint});
  EXPECT_EQ(updater->pubkey, build::kUpdatePubkey);
}

TEST(AppContext, WindowIconIsTheDecodedPng) {
  const AppContext c = build_app_context(embedded_page_assets());
  ASSERT_TRUE(c.window_icon);
  const RgbaImage& icon = *c.window_icon;
  // 32 by 32 pixels at four bytes each gives 4096 bytes.
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const std::string file = (fs::path(NUVELO_SOURCE_DIR) / "icons/32x32.png").string();
  ASSERT_TRUE(png_image_begin_read_from_file(&image, file.c_str()));
  image.format = PNG_FORMAT_RGBA;
  // Once the format is set to RGBA, PNG_IMAGE_SIZE gives width times height times four, which is
  // the layout of the context's icon.
  std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr));
  EXPECT_TRUE(std::ranges::equal(decoded, icon.rgba));

  auto pixel = [&](unsigned x, unsigned y) {
    // Rows are 32 pixels wide and each pixel has four bytes, so pixel (x, y) starts at byte
    // (y*32+x)*4. For (16, 9) that is 1216.
    const auto* p = &icon.rgba[(y * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0)[3], 0);                                 // outside the rounded corner
  EXPECT_EQ(pixel(31, 31)[3], 0);
  EXPECT_EQ(pixel(16, 2), (std::array<int, 4>{0x16, 0x6B, 0x68, 255}));  // the teal square
  EXPECT_EQ(pixel(16, 16), (std::array<int, 4>{0x16, 0x6B, 0x68, 255}));  // the ring's hole
  EXPECT_EQ(pixel(16, 9), (std::array<int, 4>{255, 255, 255, 255}));     // the white ring
}

TEST(AppContext, BridgeScriptsInOrder) {
  const AppContext c = build_app_context(embedded_page_assets());
  // The core bridge has no property. Each plugin's property is the member it adds to the bridge,
  // in camel case where the plugin name has an underscore.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"core", ""},         {"autostart", "autostart"},       {"dialog", "dialog"},
      {"global_shortcut", "globalShortcut"}, {"notification", "notification"}, {"opener", "opener"},
      {"updater", "updater"},
  };
  ASSERT_EQ(c.bridge_scripts.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(c.bridge_scripts[i].name, expected[i].first);
    EXPECT_EQ(c.bridge_scripts[i].property, expected[i].second);
    EXPECT_FALSE(c.bridge_scripts[i].source.empty());
  }
  // The core script is the one that defines the bridge object the plugin scripts look for.
  EXPECT_NE(c.bridge_scripts[0].source.find("'__SHELL__'"), std::string_view::npos);
  for (size_t i = 1; i < expected.size(); ++i) {
    // Each plugin script adds its member only where the core bridge has defined __SHELL__.
    EXPECT_NE(c.bridge_scripts[i].source.find("if (!shell) return;"), std::string_view::npos);
    EXPECT_NE(c.bridge_scripts[i].source.find("'" + expected[i].second + "'"), std::string_view::npos);
  }
}

TEST(PackageVersion, ParsesSemanticVersions) {
  EXPECT_EQ(parse_package_version("0.4.3"), (PackageVersion{0, 4, 3, "", ""}));
  EXPECT_EQ(parse_package_version("10.20.30-rc.1+build.7"), (PackageVersion{10, 20, 30, "rc.1", "build.7"}));
  EXPECT_EQ(parse_package_version("1.0.0+exp"), (PackageVersion{1, 0, 0, "", "exp"}));
  // Rejected: missing or extra parts, leading zeros, non-digits, empty or malformed pre-release
  // and build parts, a leading space or sign, and a number too large to store.
  for (std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.x", "1.2.3-", "1.2.3+",
                               "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "-1.2.3", "1.2.99999999999999999999"}) {
    EXPECT_FALSE(parse_package_version(bad)) << bad;
  }
  // to_string joins the pre-release with - and the build with +.
  EXPECT_EQ(to_string(PackageVersion{1, 2, 3, "beta", "x"}), "1.2.3-beta+x");
}

}  // namespace
}  // namespace nuvelo
