/*
 * Checks how files handed to the application reach the upload queue: file URLs opened by the
 * system, files dropped on a window, and arguments of a second launch. file_url_to_path turns a
 * URL into a local path or refuses it. The handlers queue only existing files that pass the
 * intake, so folders and .tmp files stay out. Opened files and second-launch files also post a
 * notification.
 */
#include "main/events.h"

#include <gtest/gtest.h>

#include "daemon_queues.h"
#include "recording_app.h"
#include "runtime/daemon_state.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

TEST(FileUrls, LocalPathsOnly) {
  const struct {
    const char* url;
    // nullopt where the URL must give no path.
    std::optional<std::string> path;
  } cases[] = {
      {"file:///Users/u/a%20b.pdf", "/Users/u/a b.pdf"},
      {"file://localhost/Users/u/a.pdf", "/Users/u/a.pdf"},
      {"file:///d/%D7%A7%D7%91%D7%9C%D7%94.pdf", "/d/\xD7\xA7\xD7\x91\xD7\x9C\xD7\x94.pdf"},
      {"file:///d/100%.pdf", "/d/100%.pdf"},
      {"file:///d/a.pdf?x=1#frag", "/d/a.pdf"},
      {"file://server/share/a.pdf", std::nullopt},
      {"file://127.0.0.1/a.pdf", std::nullopt},
      {"file://[::1]/a.pdf", std::nullopt},
      {"x-other:/d/a.pdf", "/d/a.pdf"},  // the scheme is not examined
      {"mailto:a@b", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url_to_path(c.url), c.path) << c.url;
}

class Handed : public ::testing::Test {
 protected:
  // The folder is named like a document, so a name check alone would let it through.
  Handed() {
    testing::write_text(home.path() / "a b.pdf", "%PDF-1.4");
    testing::write_text(home.path() / "x.tmp", "tmp");
    std::filesystem::create_directories(home.path() / "folder.pdf");
  }
  std::vector<std::string> queued() { return queues.queued(); }
  testing::TempHome home;
  testing::RecordingApp app;
  // Declared after app because it is built from it, and members are built in declaration order.
  testing::DaemonQueues queues{app};
};

TEST_F(Handed, OpenedDocumentsGoThroughIntake) {
  const std::string doc = (home.path() / "a b.pdf").string();
  // The second URL names another host and is refused, so one document is queued and one
  // notification is posted.
  handle_opened_urls(app, {"file://" + home.path().string() + "/a%20b.pdf", "file://elsewhere/a.pdf"});
  EXPECT_EQ(queued(), std::vector<std::string>{doc});
  EXPECT_EQ(app.notifications(), (std::vector<testing::Notification>{{"Nuvelo", "מסמך אחד נשלח לנובלו"}}));
}

TEST_F(Handed, DropsOnTheMainWindowQueueDocumentsSilently) {
  const std::vector<std::string> dropped = {(home.path() / "a b.pdf").string(), (home.path() / "folder.pdf").string(),
                                            (home.path() / "x.tmp").string()};
  // Drops on the settings and onboarding windows are ignored, and only drops on the main window
  // reach the queue.
  handle_files_dropped(app, "settings", dropped);
  handle_files_dropped(app, "onboarding", dropped);
  EXPECT_TRUE(queued().empty());
  handle_files_dropped(app, "main", dropped);
  EXPECT_EQ(queued(), std::vector<std::string>{dropped[0]});
  EXPECT_TRUE(app.notifications().empty());
}

TEST_F(Handed, SecondLaunchQueuesItsFilesOrBringsTheMainWindowForward) {
  auto main_window = app.create_window({.label = "main", .url = "https://x", .title = "Nuvelo"});
  ASSERT_TRUE(main_window);
  handle_second_instance(app, {"/usr/bin/nuvelo-desktop", "--hidden"}, "/");
  handle_second_instance(app, {"/usr/bin/nuvelo-desktop"}, "/");
  // Launches with no file arguments, with or without --hidden, bring the main window forward with
  // show, unminimize and focus each time.
  EXPECT_EQ(app.recording_window("main")->calls(),
            (std::vector<std::string>{"show", "unminimize", "focus", "show", "unminimize", "focus"}));
  EXPECT_TRUE(queued().empty());

  // A relative path is the second launch's: it is found in that launch's working folder, not ours.
  handle_second_instance(app, {"/usr/bin/nuvelo-desktop", "a b.pdf", "missing.pdf"}, home.path().string());
  EXPECT_EQ(queued(), std::vector<std::string>{(home.path() / "a b.pdf").string()});
  EXPECT_EQ(app.recording_window("main")->calls().size(), 6u);  // left as it was
  EXPECT_EQ(app.notifications(), (std::vector<testing::Notification>{{"Nuvelo", "מסמך אחד נשלח לנובלו"}}));
}

}  // namespace
}  // namespace nuvelo
