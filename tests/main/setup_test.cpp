/*
 * Tests for the launch path: has_hidden_flag and main_window_address are checked as pure functions
 * against tables of inputs, and setup_app is run against a RecordingApp whose saved config points
 * at a local HTTP service. The SetupHook fixture writes that config before each test and answers
 * the login-token endpoint with 401, so a token request is recorded without opening a session.
 * Login and uploads finish on other threads, so the tests wait for requests or notifications, and
 * each test calls app.join_tasks() before the fixture is destroyed.
 */
#include "main/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "build_config.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "fake_service.h"
#include "recording_app.h"
#include "runtime/daemon_state.h"
#include "runtime/upload_counters.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

// Each case is a whole argument vector. Only an element exactly equal to --hidden counts, at any
// index including 0, and an empty vector gives false.
TEST(Setup, HiddenFlagIsExact) {
  const struct {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{"/bin/nuvelo-desktop", "--hidden"}, true},
      {{"--hidden"}, true},  // the program's own path is walked too
      {{"/bin/nuvelo-desktop", "a.pdf", "--hidden", "b.pdf"}, true},
      {{"/bin/nuvelo-desktop", "--Hidden"}, false},
      {{"/bin/nuvelo-desktop", "-hidden"}, false},
      {{"/bin/nuvelo-desktop", "---hidden"}, false},
      {{"/bin/nuvelo-desktop", "--hidden=1"}, false},
      {{"/bin/nuvelo-desktop", " --hidden"}, false},
      {{}, false},
  };
  // PrintToString puts the argument vector into the failure message, since the loop alone would
  // not show which case failed.
  for (const auto& c : cases) EXPECT_EQ(has_hidden_flag(c.args), c.hidden) << ::testing::PrintToString(c.args);
}

TEST(Setup, MainWindowAddress) {
  // Every trailing slash is stripped and a path part is kept. An empty or scheme-less value falls
  // back to build::kServiceOrigin.
  EXPECT_EQ(main_window_address("https://app.example///"), "https://app.example");
  EXPECT_EQ(main_window_address("https://app.example/sub/"), "https://app.example/sub");
  EXPECT_EQ(main_window_address(""), build::kServiceOrigin);
  EXPECT_EQ(main_window_address("app.example"), build::kServiceOrigin);
  // A host name, a colon and a port read as a scheme and a path: a URL, taken as it is.
  EXPECT_EQ(main_window_address("localhost:3000"), "localhost:3000");
  // A URL scheme must start with a letter, so a leading digit keeps this from parsing the way
  // localhost:3000 does, and it falls back to the origin.
  EXPECT_EQ(main_window_address("127.0.0.1:3000"), build::kServiceOrigin);
}

// Members are built in declaration order, home then service then app, and the constructor body
// runs after them, so the config is saved inside the temporary home.
class SetupHook : public ::testing::Test {
 protected:
  SetupHook() {
    AppConfig config = default_settings();
    // The trailing slash on api_base lets the main-window test also confirm that
    // main_window_address trims it.
    config.api_base = service.base_url() + "/";
    EXPECT_TRUE(save_app_config(app, config));
    // The 401 lets a keyed launch make its login request; the tests check only that the request
    // was sent and what header it carried.
    service.on("POST", "/api/v1/desktop/login-token", testing::FakeAnswer::json(401, "{}"));
  }
  testing::TempHome home;
  testing::FakeService service;
  testing::RecordingApp app{1000};
};

TEST_F(SetupHook, WithoutAKeyOnlyOnboardingShows) {
  // --hidden is passed here, yet the onboarding window is still created because no key is stored.
  ASSERT_TRUE(setup_app(app, {{"/bin/nuvelo-desktop", "--hidden"}, std::nullopt}));
  const auto created = app.created_windows();
  ASSERT_EQ(created.size(), 2u);
  const WindowSpec& main = created[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, service.base_url());
  EXPECT_EQ(main.title, "Nuvelo");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1280, 820));
  EXPECT_EQ(main.min_size, std::optional(std::pair(900, 600)));
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.on_navigation);
  EXPECT_TRUE(main.on_new_window);
  // The window never requests a sign-in page itself.
  EXPECT_EQ(main.kept_out_hosts,
            (std::vector<std::string>{"accounts.google.com", "appleid.apple.com", "login.microsoftonline.com"}));
  EXPECT_EQ(created[1].label, "onboarding");  // shown even with --hidden
  // No show, unminimize or focus call reached main, so it stays hidden.
  EXPECT_TRUE(app.recording_window("main")->calls().empty());

  // dynamic_pointer_cast yields null if the tray is not a RecordingTray, and the ASSERT stops the
  // test before tooltip and spec are read.
  auto tray = std::dynamic_pointer_cast<testing::RecordingTray>(app.tray("tray"));
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip(), "Nuvelo Desktop");
  const auto& menu = tray->spec().menu;
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].id, "open");
  EXPECT_EQ(menu[0].text, "פתח את נובלו");
  EXPECT_EQ(menu[1].id, "settings");
  EXPECT_EQ(menu[1].text, "הגדרות");
  EXPECT_EQ(menu[2].id, "quit");
  EXPECT_EQ(menu[2].text, "יציאה");
  // Both state objects are registered even when no key is stored.
  EXPECT_TRUE(app.state<DaemonState>());
  EXPECT_TRUE(app.state<UploadCounters>());
  // Joining first means any login task would have finished and been recorded, so the zero count
  // below is meaningful.
  app.join_tasks();
  EXPECT_EQ(service.requests("POST", "/api/v1/desktop/login-token").size(), 0u);
}

TEST_F(SetupHook, WithAKeyTheMainWindowComesUpUnlessHidden) {
  ASSERT_TRUE(write_api_key(app, "key-1"));
  ASSERT_TRUE(setup_app(app, {{"/bin/nuvelo-desktop"}, std::nullopt}));
  EXPECT_EQ(app.created_windows().size(), 1u);  // no onboarding
  // With a key and no --hidden, main receives show, unminimize and focus in that order.
  EXPECT_EQ(app.recording_window("main")->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  // The login runs off the calling thread, so the test waits for the request instead of reading
  // the list at once.
  EXPECT_TRUE(service.wait_for_requests(1));  // the window login asks for its token
  EXPECT_EQ(service.requests("POST", "/api/v1/desktop/login-token").at(0).header("authorization"), "Bearer key-1");
  app.join_tasks();
}

TEST_F(SetupHook, HiddenWithAKeyShowsNothingButStillLogsIn) {
  ASSERT_TRUE(write_api_key(app, "key-1"));
  const auto doc = home.path() / "receipt.pdf";
  testing::write_text(doc, "%PDF-1.4");
  // A non-flag argument naming an existing file is taken as a launch file; --hidden suppresses
  // only the window.
  ASSERT_TRUE(setup_app(app, {{"/bin/nuvelo-desktop", "--hidden", doc.string()}, std::nullopt}));
  EXPECT_TRUE(app.recording_window("main")->calls().empty());
  EXPECT_TRUE(service.wait_for_requests(1));
  // The launch file is queued and announced.
  EXPECT_TRUE(app.wait_for_notifications(1));
  EXPECT_EQ(app.notifications().at(0), (testing::Notification{"Nuvelo", "מסמך אחד נשלח לנובלו"}));
  app.join_tasks();
}

// Waits (real time) until `done` holds; false after 10 s.
template <class Done>
bool eventually(Done&& done) {
  // The deadline uses a steady clock, so wall-clock changes cannot shorten or stretch the wait.
  // done is tested before the deadline, so a condition that already holds returns true at once.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The uploader, its worker and the follow-ups get from the setup hook what they report through: a launch file
// goes up, the registered counters and the tray show it, and both notifications reach the desktop.
TEST_F(SetupHook, TheUploaderReportsThroughTheShell) {
  ASSERT_TRUE(write_api_key(app, "key-1"));
  // The upload answer names document d-1, which the follow-up GET then reads for its total.
  service.on("POST", "/api/v1/documents",
             testing::FakeAnswer::json(201, R"({"results":[{"documentId":"d-1"}]})"));
  service.on("GET", "/api/v1/documents/d-1", testing::FakeAnswer::json(200, R"({"totalAmount":12.5})"));
  const auto doc = home.path() / "receipt.pdf";
  testing::write_text(doc, "%PDF-1.4 receipt");
  ASSERT_TRUE(setup_app(app, {{"/bin/nuvelo-desktop", "--hidden", doc.string()}, std::nullopt}));
  const auto counters = app.state<UploadCounters>();
  ASSERT_TRUE(counters);
  const auto tray = app.tray("tray");
  // Three notifications are expected: intake's, the upload's and the follow-up with the amount.
  ASSERT_TRUE(app.wait_for_notifications(3));
  // The tooltip changes after the counter does, so it is polled rather than read once.
  EXPECT_TRUE(eventually([&] { return tray->tooltip() == "Nuvelo \u2014 1 מסמכים עלו מאז ההפעלה"; }))
      << tray->tooltip();
  app.join_tasks();
  EXPECT_EQ(counters->uploaded_count, 1u);
  // Intake's notice and the upload's come from two threads, in either order.
  auto shown = app.notifications();
  // Sorting both lists by body makes the comparison independent of which thread notified first.
  std::ranges::sort(shown, {}, &testing::Notification::body);
  std::vector<testing::Notification> expected = {
      {"Nuvelo", "מסמך אחד נשלח לנובלו"},
      {"Nuvelo", "המסמך “receipt.pdf” הועלה ומעובד…"},
      {"Nuvelo \u2014 נקלט \u2713", "\u2068receipt.pdf\u2069: ₪12.5"},
  };
  std::ranges::sort(expected, {}, &testing::Notification::body);
  EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace nuvelo
