/*
 * Drives handle_tray_menu_event with each menu id and several near-misses, checking per case the
 * calls on the main window, whether a settings window was created and the exit code.
 */
#include "main/tray_menu.h"

#include <gtest/gtest.h>

#include <optional>

#include "recording_app.h"

namespace nuvelo {
namespace {

using testing::RecordingApp;
using Calls = std::vector<std::string>;

// Ids match exactly: a case change, a trailing space, the empty string and a window label are all
// ignored.
TEST(TrayMenu, EachItemAndAnUnknownId) {
  const struct {
    std::string_view id;
    Calls main_calls;
    bool settings_created;
    std::optional<int> exit_code;
  } cases[] = {
      {"open", {"show", "unminimize", "focus"}, false, std::nullopt},
      {"settings", {}, true, std::nullopt},
      {"quit", {}, false, 0},
      {"Quit", {}, false, std::nullopt},
      {"open ", {}, false, std::nullopt},
      {"", {}, false, std::nullopt},
      {"onboarding", {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh app per case keeps one id's calls and exit code out of the next case.
    RecordingApp app;
    ASSERT_TRUE(app.create_window({.label = "main", .url = "https://app.nuvelo.io", .visible = false}));
    handle_tray_menu_event(app, c.id);
    EXPECT_EQ(app.recording_window("main")->calls(), c.main_calls) << "'" << c.id << "'";
    EXPECT_EQ(app.recording_window("settings") != nullptr, c.settings_created) << "'" << c.id << "'";
    EXPECT_EQ(app.created_windows().size(), c.settings_created ? 2u : 1u) << "'" << c.id << "'";
    EXPECT_EQ(app.exit_code(), c.exit_code) << "'" << c.id << "'";
  }
}

TEST(TrayMenu, SettingsTwiceGivesOneWindow) {
  RecordingApp app;
  handle_tray_menu_event(app, "settings");
  handle_tray_menu_event(app, "settings");
  EXPECT_EQ(app.created_windows().size(), 1u);
  // Two events create one window, and across both it records a single show followed by focus. No
  // main window exists here, so the handler runs without one.
  EXPECT_EQ(app.recording_window("settings")->calls(), (Calls{"show", "focus"}));
}

}  // namespace
}  // namespace nuvelo
