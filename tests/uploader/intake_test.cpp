/*
 * Tests enqueue_files and the launch-argument filters. The fixture installs a DaemonState holding
 * a restart sender and an upload sender, and keeps the upload receiver so each test can see what
 * was sent. It also fills a docs folder with usable files, an empty file, a ".tmp" draft and a
 * directory named like a PDF. enqueue_files puts each accepted path on the upload channel and
 * shows one notification that counts them. The ArgumentFilter tests run launch_file_args,
 * instance_file_args and the cursor form over argument lists, skipping the program name and
 * options.
 */
#include "uploader/intake.h"

#include <gtest/gtest.h>
#include <gtest/internal/gtest-port.h>

#include <filesystem>

#include "recording_app.h"
#include "runtime/daemon_state.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

namespace fs = std::filesystem;
using testing::Notification;
using testing::write_text;

std::string str(const fs::path& p) { return p.string(); }

// try_recv does not block, so this collects only what has already been sent and stops at the first
// empty read.
std::vector<std::string> drain(Receiver<std::string>& rx) {
  std::vector<std::string> out;
  while (auto p = rx.try_recv()) out.push_back(std::move(*p));
  return out;
}

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    // DaemonState needs both senders; only the upload receiver is kept, since these tests never
    // restart.
    auto [restart_tx, restart_rx] = make_channel<std::monostate>();
    auto [tx, rx] = make_channel<std::string>();
    upload_rx = std::move(rx);
    // enqueue_files finds the upload queue through this managed state; without it, nothing is sent
    // or shown (see IntakeBeforeSetup).
    app.manage(std::make_shared<DaemonState>(DaemonState{restart_tx, tx}));
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "photo.png", "draft.pdf.tmp"}) write_text(docs / name, "x");
    write_text(docs / "empty.pdf", "");
    // A directory with a PDF name must be rejected even though its name would pass.
    fs::create_directories(docs / "folder.pdf");
  }
  std::string doc(const char* name) { return str(docs / name); }

  testing::TempHome home;
  testing::RecordingApp app;
  fs::path docs = home.path() / "docs";
  Receiver<std::string> upload_rx;
};

// Each case lists the given paths, the paths expected on the queue, and the count notification, if
// any. Directories, ".tmp" drafts, empty files and missing files are dropped. Duplicates are sent
// and counted each time. When nothing passes, nothing is shown.
TEST_F(Intake, SendsDocumentsAndCountsThemInOneNotification) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> sent;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {{doc("a.pdf"), doc("b.pdf"), doc("c.pdf"), doc("folder.pdf"), doc("draft.pdf.tmp")},
       {doc("a.pdf"), doc("b.pdf"), doc("c.pdf")},
       "3 מסמכים נשלחו לנובלו"},
      {{doc("photo.png"), doc("empty.pdf")}, {doc("photo.png")}, "מסמך אחד נשלח לנובלו"},
      {{doc("c.pdf"), doc("c.pdf")}, {doc("c.pdf"), doc("c.pdf")}, "2 מסמכים נשלחו לנובלו"},
      {{}, {}, std::nullopt},
      {{doc("empty.pdf"), doc("missing.pdf"), doc("folder.pdf")}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Notifications build up across cases in the same app, so each case compares against the count
    // before it ran.
    const size_t before = app.notifications().size();
    enqueue_files(app, c.paths);
    EXPECT_EQ(drain(upload_rx), c.sent);
    const auto shown = app.notifications();
    if (c.body) {
      ASSERT_EQ(shown.size(), before + 1);
      EXPECT_EQ(shown.back(), (Notification{"Nuvelo", *c.body}));
    } else {
      EXPECT_EQ(shown.size(), before);
    }
  }
}

// With the receiver closed, the sends cannot be delivered, yet the notification still counts both
// paths.
TEST_F(Intake, ClosedQueueStillCountsWhatPassed) {
  upload_rx.close();
  const std::vector<std::string> paths = {doc("a.pdf"), doc("b.pdf")};
  enqueue_files(app, paths);
  EXPECT_EQ(app.notifications(), (std::vector<Notification>{{"Nuvelo", "2 מסמכים נשלחו לנובלו"}}));
}

// No DaemonState is managed here: the file exists, but enqueue_files shows nothing.
TEST(IntakeBeforeSetup, DoesNothingWithoutDaemonState) {
  testing::TempHome home;
  testing::RecordingApp app;
  write_text(home.path() / "a.pdf", "x");
  const std::vector<std::string> paths = {str(home.path() / "a.pdf")};
  enqueue_files(app, paths);
  EXPECT_TRUE(app.notifications().empty());
}

TEST(ArgumentFilter, KeepsExistingPathsThatAreNotOptions) {
  testing::TempHome home;
  const fs::path d = home.path();
  write_text(d / "r.pdf", "x");
  write_text(d / "-x.pdf", "x");
  write_text(d / "empty.pdf", "");
  fs::create_directories(d / "folder");
  fs::create_symlink(d / "gone.pdf", d / "dangling.pdf");
  const auto p = [&](const char* name) { return str(d / name); };

  // Arguments starting with '-', including a bare "-", are options. The empty string, a missing
  // file, a dangling symlink, and "r.pdf/.." (which goes through a file) are dropped. The folder
  // and the empty file pass, because only existence is checked here.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"/usr/bin/nuvelo-desktop", "--hidden", p("r.pdf")}, {p("r.pdf")}},
      {{"/usr/bin/nuvelo-desktop", "--hidden", "-", "-v"}, {}},
      {{"/usr/bin/nuvelo-desktop"}, {}},
      {{}, {}},
      {{p("r.pdf"), p("r.pdf")}, {p("r.pdf")}},  // the first element is the program, whatever it names
      {{"prog", p("-x.pdf")}, {p("-x.pdf")}},  // a '-' inside the path is no option
      {{"prog", p("folder"), p("empty.pdf"), p("missing.pdf"), p("dangling.pdf"), ""},
       {p("folder"), p("empty.pdf")}},  // only metadata is asked here; the document filter comes later
      {{"prog", p("r.pdf") + "/.."}, {}},
  };
  // Every path in these cases is absolute, so instance_file_args with base "/" must agree with
  // launch_file_args.
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(launch_file_args(args), expected);
    EXPECT_EQ(instance_file_args(args, "/"), expected);
  }
  // One step at a time: the cursor stops after each argument that passes.
  const std::vector<std::string> args = {"prog", p("r.pdf"), "--hidden", p("folder")};
  // The cursor skips the program name and "--hidden", returning one passing argument per call.
  ArgCursor cursor{args};
  EXPECT_EQ(next_launch_file_arg(cursor), p("r.pdf"));
  EXPECT_EQ(next_launch_file_arg(cursor), p("folder"));
  EXPECT_EQ(next_launch_file_arg(cursor), std::nullopt);
  // Once the arguments are used up, further calls keep returning nullopt.
  EXPECT_EQ(next_launch_file_arg(cursor), std::nullopt);
}

// A second launch may run in another folder than this process: its relative paths are taken against its own.
TEST(ArgumentFilter, SecondLaunchRelativePathsUseItsWorkingFolder) {
  testing::TempHome home;
  const fs::path there = home.path() / "Downloads";
  write_text(there / "receipt.pdf", "x");
  write_text(there / "sub/scan.jpg", "x");
  write_text(there / "-x.pdf", "x");
  // This confirms that the relative names cannot pass by accident against this process's own
  // folder.
  ASSERT_FALSE(fs::exists("receipt.pdf"));  // not in this process's folder
  // "-x.pdf" exists in that folder but is dropped as an option, and "nothing.pdf" is missing.
  // Relative paths are joined as written ("./receipt.pdf" is kept, not normalised), and the
  // repeated scan.jpg appears twice.
  const std::vector<std::string> args = {"nuvelo-desktop", "receipt.pdf", "sub/scan.jpg", "./receipt.pdf", "-x.pdf",
                                         str(there / "sub/scan.jpg"), "nothing.pdf"};
  EXPECT_EQ(instance_file_args(args, str(there)),
            (std::vector<std::string>{str(there / "receipt.pdf"), str(there / "sub/scan.jpg"),
                                      str(there / "./receipt.pdf"), str(there / "sub/scan.jpg")}));
  // A trailing slash on the working folder gives the same joined path.
  EXPECT_EQ(instance_file_args(args, str(there) + "/").front(), str(there / "receipt.pdf"));
  // Handed over without a working folder, they are tested where this process runs.
  EXPECT_EQ(instance_file_args(args, ""), std::vector<std::string>{str(there / "sub/scan.jpg")});
}

// process_arguments must match the argv that gtest recorded, and launch_file_args() with no
// argument must filter those same arguments.
TEST(ArgumentFilter, LaunchArgumentsAreThisProcesssOwn) {
  const auto argv = process_arguments();
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv, ::testing::internal::GetArgvs());
  EXPECT_EQ(launch_file_args(), launch_file_args(argv));
}

}  // namespace
}  // namespace nuvelo
