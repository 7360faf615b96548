/*
 * Checks the permission tables built for the shell's plugin commands, and the check applied to
 * each call. build_permission_tables produces the sections with their permissions and a map of
 * granted commands keyed as plugin:area|command. Each grant names the windows it covers and
 * whether only local pages may use it. check_shell_operation passes a call only when its key is
 * granted, its window name matches exactly and its page is local. Every refusal carries the same
 * error text.
 */
#include <gtest/gtest.h>

#include <map>

#include "context/app_context.h"
#include "context/permissions.h"

namespace nuvelo {
namespace {

// A function-local static builds the tables on first use, and every test in the file shares them.
const PermissionTables& tables() {
  static const PermissionTables t = build_permission_tables();
  return t;
}

TEST(PermissionTables, SectionsAndTheirPermissionCounts) {
  // Sections come sorted by name. core itself holds no permissions, only a default set naming its
  // sub-areas' defaults.
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"autostart", 6},      {"core", 0},          {"core:app", 30},       {"core:event", 8},
      {"core:image", 10},    {"core:menu", 44},    {"core:path", 16},      {"core:resources", 2},
      {"core:tray", 24},     {"core:webview", 36}, {"core:window", 156},   {"dialog", 10},
      {"global-shortcut", 10}, {"notification", 32}, {"opener", 7},         {"updater", 8},
  };
  std::vector<std::pair<std::string, size_t>> actual;
  size_t total = 0;
  for (const auto& s : tables().permission_sections) {
    actual.emplace_back(s.name, s.permissions.size());
    total += s.permissions.size();
  }
  EXPECT_EQ(actual, expected);
  // The sum of the counts listed above.
  EXPECT_EQ(total, 399u);
  // Index 1 is core, which follows autostart in the sorted list above.
  const auto& core = tables().permission_sections[1];
  EXPECT_EQ(core.default_set,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(PermissionTables, GrantsTheCoreDefaultSetsToThePageWindowsOnly) {
  const auto& granted = tables().granted_commands;
  // 92 is the sum of the per-area counts checked below: 8+4+5+22+8+1+12+4+28.
  EXPECT_EQ(granted.size(), 92u);
  std::map<std::string, size_t> by_area;
  for (const auto& [key, grants] : granted) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // The first seven characters are plugin:, and the area runs from there up to the bar, so
    // plugin:window|title counts under window.
    by_area[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].local_pages_only) << key;
    EXPECT_EQ(grants[0].windows, (std::vector<std::string>{"onboarding", "settings"})) << key;
    EXPECT_TRUE(grants[0].webviews.empty()) << key;
  }
  EXPECT_EQ(by_area, (std::map<std::string, size_t>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                    {"path", 8}, {"resources", 1}, {"tray", 12},
                                                    {"webview", 4}, {"window", 28}}));
}

TEST(PermissionTables, NoGrantedWindowOperationChangesAWindowButTheMaximizeToggle) {
  for (const auto& [key, grants] : tables().granted_commands) {
    if (!key.starts_with("plugin:window|")) continue;
    const std::string command = key.substr(14);
    // A command counts as a query by its name alone. Every granted window command must be a query,
    // except toggle_maximize.
    const bool query = command.starts_with("is_") || command == "title" || command == "label" ||
                       command == "theme" || command.ends_with("_position") || command.ends_with("_size") ||
                       command.ends_with("_monitor") || command.ends_with("_monitors") ||
                       command == "monitor_from_point" || command == "scale_factor" || command == "get_all_windows";
    EXPECT_TRUE(query || command == "toggle_maximize") << key;
  }
  for (std::string_view changing : {"set_title", "set_size", "close", "destroy", "minimize", "maximize", "hide",
                                    "show", "set_position", "set_focus", "create"}) {
    EXPECT_FALSE(tables().granted_commands.contains("plugin:window|" + std::string(changing))) << changing;
  }
}

// local tells whether the call comes from a local page. passes tells whether the check must
// succeed.
TEST(PermissionTables, CheckOfOneCall) {
  const struct {
    std::string_view key, window;
    bool local, passes;
  } cases[] = {
      {"plugin:window|title", "settings", true, true},
      {"plugin:window|title", "onboarding", true, true},
      {"plugin:app|version", "settings", true, true},
      {"plugin:window|toggle_maximize", "onboarding", true, true},
      {"plugin:window|title", "settings", false, false},  // a remote page in a page window
      {"plugin:window|title", "main", true, false},
      {"plugin:window|title", "main", false, false},
      {"plugin:window|title", "settings2", true, false},  // exact names, no prefix match
      {"plugin:window|title", "Settings", true, false},
      {"plugin:window|title", "", true, false},
      {"plugin:window|set_title", "settings", true, false},
      {"plugin:window|TITLE", "settings", true, false},
      {"plugin:dialog|open", "settings", true, false},
      {"plugin:notification|notify", "onboarding", true, false},
      {"plugin:opener|open_url", "settings", true, false},
      {"plugin:autostart|enable", "settings", true, false},
      {"plugin:global-shortcut|register", "settings", true, false},
      {"plugin:updater|check", "settings", true, false},
      {"plugin:", "settings", true, false},
  };
  for (const auto& c : cases) {
    // The case's key, window and local flag are passed straight to the check, and every refusal is
    // compared with one fixed text.
    const Status status = check_shell_operation(tables(), c.key, c.window, c.local);
    EXPECT_EQ(status.has_value(), c.passes) << c.key << " from " << c.window;
    if (!c.passes) {
      EXPECT_EQ(status.error(), "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
}

TEST(PermissionTables, ShellOperationsAreThePluginKeys) {
  // Only the exact lowercase plugin: prefix marks a shell operation.
  EXPECT_TRUE(is_shell_operation("plugin:window|title"));
  EXPECT_TRUE(is_shell_operation("plugin:dialog|open"));
  EXPECT_FALSE(is_shell_operation("get_settings"));
  EXPECT_FALSE(is_shell_operation("Plugin:window|title"));
  EXPECT_FALSE(is_shell_operation(""));
}

}  // namespace
}  // namespace nuvelo
