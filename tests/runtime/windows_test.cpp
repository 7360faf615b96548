/*
 * Tests the window helpers against RecordingApp, which records every window created and every call
 * made on it. The settings and onboarding pages are each created once, with a fixed label, page
 * URL, title, size and resizability. Showing a page again only shows and focuses the window that
 * already exists. Focusing the main window does nothing when there is none, and otherwise shows,
 * un-minimises and focuses it, in that order.
 */
#include <gtest/gtest.h>

#include "recording_app.h"
#include "runtime/windows.h"

namespace nuvelo {
namespace {

using testing::RecordingApp;
using Calls = std::vector<std::string>;

// Describes a main window created hidden, so the focus test starts from a window that has to be
// shown.
WindowSpec hidden_main_window() {
  WindowSpec spec;
  spec.label = "main";
  spec.url = "https://app.nuvelo.io";
  spec.visible = false;
  return spec;
}

TEST(PageWindows, CreatedWithTheirPageTitleSizeAndResizability) {
  RecordingApp app;
  show_settings_window(app);
  show_onboarding_window(app);
  const auto created = app.created_windows();
  ASSERT_EQ(created.size(), 2u);

  const WindowSpec& settings = created[0];
  EXPECT_EQ(settings.label, "settings");
  EXPECT_EQ(settings.url, "nuvelo://localhost/settings.html");
  EXPECT_EQ(settings.title, "Nuvelo — הגדרות");
  // Width and height are compared as a pair, so one failure message reports both.
  EXPECT_EQ(std::pair(settings.width, settings.height), std::pair(560, 720));
  EXPECT_TRUE(settings.resizable);

  const WindowSpec& onboarding = created[1];
  EXPECT_EQ(onboarding.label, "onboarding");
  EXPECT_EQ(onboarding.url, "nuvelo://localhost/onboarding.html");
  EXPECT_EQ(onboarding.title, "Nuvelo");
  EXPECT_EQ(std::pair(onboarding.width, onboarding.height), std::pair(520, 560));
  EXPECT_FALSE(onboarding.resizable);

  for (const auto& spec : created) {
    EXPECT_TRUE(spec.visible);
    EXPECT_FALSE(spec.min_size);  // no minimum size, position or centring for page windows
    EXPECT_FALSE(spec.on_navigation);
  }
}

TEST(PageWindows, AnOpenWindowIsShownAndFocusedNotMadeAgain) {
  RecordingApp app;
  // Each helper is called twice in a row, so the second call finds the window the first call made.
  for (auto show : {show_settings_window, show_onboarding_window}) {
    show(app);
    show(app);
  }
  // Two windows in all, one per page: the repeated calls created nothing new.
  EXPECT_EQ(app.created_windows().size(), 2u);
  // No un-minimise request for page windows.
  EXPECT_EQ(app.recording_window("settings")->calls(), (Calls{"show", "focus"}));
  EXPECT_EQ(app.recording_window("onboarding")->calls(), (Calls{"show", "focus"}));
}

TEST(MainWindow, FocusShowsUnminimisesAndFocusesInThatOrder) {
  RecordingApp app;
  focus_main_window(app);  // no main window: nothing happens
  EXPECT_TRUE(app.created_windows().empty());

  ASSERT_TRUE(app.create_window(hidden_main_window()));
  focus_main_window(app);
  // Calls are recorded in order, so this fails if show, unminimize and focus run in any other
  // order.
  EXPECT_EQ(app.recording_window("main")->calls(), (Calls{"show", "unminimize", "focus"}));
}

}  // namespace
}  // namespace nuvelo
