#include "runtime/tray_status.h"

#include <gtest/gtest.h>

#include "recording_app.h"

namespace nuvelo {
namespace {

using testing::RecordingApp;

TEST(TrayStatus, TextForms) {
  const struct {
    std::uint32_t uploaded, failed;
    bool uploading;
    const char* text;
  } cases[] = {
      {0, 0, false, "Nuvelo \u2014 מוכן"},
      {0, 0, true, "Nuvelo \u2014 מעלה עכשיו\u2026"},
      {7, 3, true, "Nuvelo \u2014 מעלה עכשיו\u2026"},
      {1, 0, false, "Nuvelo \u2014 1 מסמכים עלו מאז ההפעלה"},
      {12345, 0, false, "Nuvelo \u2014 12345 מסמכים עלו מאז ההפעלה"},
      {3, 1, false, "Nuvelo \u2014 3 עלו \u00B7 1 נכשלו"},
      {0, 2, false, "Nuvelo \u2014 0 עלו \u00B7 2 נכשלו"},
      {4294967295u, 1000000, false, "Nuvelo \u2014 4294967295 עלו \u00B7 1000000 נכשלו"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_status_text(c.uploaded, c.failed, c.uploading), c.text) << c.uploaded << "/" << c.failed;
  }
}

TEST(TrayStatus, UpdateReadsTheRegisteredCountersIntoTheTray) {
  RecordingApp app;
  auto counters = std::make_shared<UploadCounters>();
  counters->uploaded_count = 2;

  // Counters but no tray icon yet (its creation failed, or it is gone): the update does nothing, and the next
  // one after the icon exists shows the counts as they are then.
  app.manage(counters);
  update_tray_status(app);
  auto other = app.add_tray({.id = "other", .tooltip = "x", .menu = {}, .on_menu_event = {}});
  auto tray = app.add_tray({.id = "tray", .tooltip = "Nuvelo Desktop", .menu = {}, .on_menu_event = {}});
  EXPECT_TRUE(tray->history().empty());

  counters->uploading = true;
  update_tray_status(app);
  EXPECT_EQ(tray->tooltip(), "Nuvelo \u2014 מעלה עכשיו\u2026");
  counters->uploading = false;
  counters->uploaded_count = 3;
  counters->failed_count = 1;
  update_tray_status(app);
  EXPECT_EQ(tray->tooltip(), "Nuvelo \u2014 3 עלו \u00B7 1 נכשלו");
  EXPECT_EQ(tray->history().size(), 2u);
  // Only the icon with the tray's id carries the status.
  EXPECT_TRUE(other->history().empty());
}

TEST(TrayStatus, NothingChangesBeforeTheCountersAreRegistered) {
  RecordingApp app;
  auto tray = app.add_tray({.id = "tray", .tooltip = "Nuvelo Desktop", .menu = {}, .on_menu_event = {}});
  update_tray_status(app);
  EXPECT_EQ(tray->tooltip(), "Nuvelo Desktop");
  EXPECT_TRUE(tray->history().empty());
}

}  // namespace
}  // namespace nuvelo
