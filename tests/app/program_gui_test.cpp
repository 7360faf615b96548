// The real program, end to end: started as a child process in a temporary HOME against a fake service, and
// observed from outside as a user's desktop would see it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/digest.h"
#include "program_run.h"

namespace nuvelo::testing {
namespace {

using nlohmann::json;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.on("POST", "/api/v1/documents",
                FakeAnswer::json(200, R"({"results":[{"status":"created","documentId":"doc-1"}]})"));
    service_.on("GET", "/api/v1/documents/doc-1",
                FakeAnswer::json(200, R"({"data":{"totalAmount":120.5,"currency":"ILS","supplierName":"Cafe"}})"));
    service_.on("GET", "/api/v1/health", FakeAnswer::json(200, "{}"));
    // The main window's sign-in: a token, and plain pages where it leads.
    service_.on("POST", "/api/v1/desktop/login-token", FakeAnswer::json(200, R"({"loginToken":"e2e"})"));
    const FakeAnswer page{.status = 200, .body = "<html><body>Nuvelo</body></html>",
                          .headers = {{"content-type", "text/html"}}};
    service_.on("GET", "/", page);
    service_.on("GET", "/desktop/login", page);
    fs::create_directories(inbox());
    home_.write_config(service_.base_url(), {inbox()});
  }

  fs::path inbox() const { return home_.path() / "Receipts"; }

  std::vector<RecordedRequest> uploads() const { return service_.requests("POST", "/api/v1/documents"); }
  bool wait_for_uploads(size_t n) const {
    return wait_until([&] { return uploads().size() >= n; }, kOutcomeWait);
  }

  json state() const {
    try {
      return json::parse(read_text(home_.support() / "state.json"));
    } catch (...) {
      return json::object();
    }
  }

  // The tray's quit item ends the program with status 0; a test that got that far leaves no process behind.
  void quit_through_tray(ChildProcess& program) {
    TrayMenu menu;
    std::optional<std::pair<std::string, int>> quit;
    ASSERT_TRUE(wait_until([&] { return (quit = menu.find_item(program.pid(), "יציאה")).has_value(); },
                           kOutcomeWait));
    // The program may end before its answer to the click leaves: its ending is the answer that counts.
    const bool answered = menu.click(quit->first, quit->second);
    const auto status = program.wait(kOutcomeWait);
    ASSERT_TRUE(status.has_value()) << "the program did not end after quit"
                                    << (answered ? "" : ": the click failed: " + menu.last_error());
    EXPECT_EQ(*status, 0) << program.err();
  }

  FakeService service_;
  ProgramHome home_;
};

TEST_F(ProgramTest, DocumentSavedIntoWatchedFolderIsUploadedOnceRecordedLoggedAndAnnounced) {
  home_.write_key("key-e2e");
  NotificationServer notes;
  ASSERT_TRUE(notes.owned());
  auto program = home_.start({"--hidden"});
  ASSERT_TRUE(wait_for_tray(program->pid())) << program->err();

  const std::string pdf = sample_pdf();
  write_text(inbox() / "receipt.pdf", pdf);

  ASSERT_TRUE(wait_for_uploads(1)) << program->err();
  const RecordedRequest upload = uploads().front();
  EXPECT_EQ(upload.header("authorization").value_or(""), "Bearer key-e2e");
  EXPECT_NE(upload.header("content-type").value_or("").find("multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(upload.body.find("name=\"files\"; filename=\"receipt.pdf\""), std::string::npos) << upload.body;
  EXPECT_NE(upload.body.find("\r\n\r\n" + pdf + "\r\n--"), std::string::npos) << "the part must hold the file's bytes";

  const auto digest = sha256_file(inbox() / "receipt.pdf");
  ASSERT_TRUE(digest);
  ASSERT_TRUE(wait_until([&] { return state()["files"].contains(digest->sha256); }, kOutcomeWait));
  const json record = state()["files"][digest->sha256];
  EXPECT_EQ(record["status"], "uploaded");
  EXPECT_EQ(record["document_id"], "doc-1");
  EXPECT_EQ(record["path"], (inbox() / "receipt.pdf").string());

  ASSERT_TRUE(wait_until([&] { return home_.uploads_log().find("\"event\":\"uploaded\"") != std::string::npos; },
                         kOutcomeWait));
  EXPECT_NE(home_.uploads_log().find(digest->sha256), std::string::npos);

  EXPECT_TRUE(notes.wait_for_body("המסמך “receipt.pdf” הועלה ומעובד…", kOutcomeWait)) << notes.describe();
  // The follow-up asks for the document's reading after about 8 s and announces its amount.
  EXPECT_TRUE(notes.wait_for_body("\u2068receipt.pdf\u2069: ₪120.5 · \u2068Cafe\u2069", kOutcomeWait)) << notes.describe();
  EXPECT_EQ(notes.shown().back().summary, "Nuvelo — נקלט ✓");

  // The same content saved again under another name is not sent a second time.
  write_text(inbox() / "copy.pdf", pdf);
  EXPECT_TRUE(wait_until(
      [&] { return home_.uploads_log().find("\"event\":\"skipped_duplicate\"") != std::string::npos; },
      kOutcomeWait));
  EXPECT_EQ(uploads().size(), 1u);

  quit_through_tray(*program);
}

TEST_F(ProgramTest, WithoutKeyTheOnboardingWindowShowsAndNothingIsUploaded) {
  auto program = home_.start();
  ASSERT_TRUE(wait_for_tray(program->pid())) << program->err();
  // The onboarding window is the small fixed one; the main window stays hidden.
  EXPECT_TRUE(wait_until(
      [] {
        const auto sizes = visible_window_sizes("Nuvelo");
        return sizes.size() == 1 && sizes.front() == "520x560";
      },
      kOutcomeWait))
      << ::testing::PrintToString(visible_window_sizes("Nuvelo"));

  // Handed over by a second launch, the file reaches the upload worker, which finds no key and sends nothing.
  write_text(inbox() / "receipt.pdf", sample_pdf());
  auto second = home_.start({(inbox() / "receipt.pdf").string()});
  EXPECT_EQ(second->wait(kOutcomeWait), 0) << second->err();
  ASSERT_TRUE(wait_until([&] { return home_.uploads_log().find("\"event\":\"no_api_key\"") != std::string::npos; },
                         kOutcomeWait))
      << home_.uploads_log();
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(service_.requests("POST", "/api/v1/desktop/login-token").empty());

  quit_through_tray(*program);
}

// Docks and task bars match a window to its launcher by the desktop entry's StartupWMClass, which must be the
// class that the program's windows carry in WM_CLASS (instance, then class).
TEST_F(ProgramTest, WindowsCarryTheClassThatTheDesktopEntryNames) {
  GKeyFile* entry = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(entry, NUVELO_SOURCE_DIR "/packaging/io.nuvelo.desktop.desktop",
                                        G_KEY_FILE_NONE, nullptr));
  gchar* named = g_key_file_get_string(entry, "Desktop Entry", "StartupWMClass", nullptr);
  const std::string startup_class = named ? named : "";
  g_free(named);
  g_key_file_free(entry);

  auto program = home_.start();
  std::string ids;
  ASSERT_TRUE(wait_until(
      [&] {
        ids = run_command({"xdotool", "search", "--onlyvisible", "--name", "^Nuvelo$"}, 10s).out;
        return !ids.empty();
      },
      kOutcomeWait))
      << program->err();
  std::istringstream each(ids);
  for (std::string id; each >> id;) {
    const auto wm_class = run_command({"xprop", "-id", id, "WM_CLASS"}, 10s).out;
    // WM_CLASS(STRING) = "instance", "class"
    const auto last_quote = wm_class.rfind('"');
    const auto class_start = wm_class.rfind('"', last_quote - 1);
    ASSERT_TRUE(last_quote != std::string::npos && class_start != std::string::npos) << wm_class;
    EXPECT_EQ(wm_class.substr(class_start + 1, last_quote - class_start - 1), startup_class) << wm_class;
  }
  quit_through_tray(*program);
}

TEST_F(ProgramTest, SecondLaunchHandsItsRelativePathToTheRunningInstance) {
  home_.write_key("key-e2e");
  NotificationServer notes;
  ASSERT_TRUE(notes.owned());
  auto first = home_.start({"--hidden"});
  ASSERT_TRUE(wait_for_tray(first->pid())) << first->err();

  // A file outside every watched folder, named relative to the second launch's own working folder.
  const fs::path elsewhere = home_.path() / "Downloads";
  write_text(elsewhere / "invoice.pdf", sample_pdf());
  auto second = home_.start({"invoice.pdf"}, elsewhere);
  const auto status = second->wait(kOutcomeWait);
  ASSERT_TRUE(status.has_value()) << "the second launch did not end";
  EXPECT_EQ(*status, 0) << second->err();

  ASSERT_TRUE(wait_for_uploads(1)) << first->err();
  EXPECT_NE(uploads().front().body.find("filename=\"invoice.pdf\""), std::string::npos);
  EXPECT_TRUE(notes.wait_for_body("מסמך אחד נשלח לנובלו", kOutcomeWait)) << notes.describe();
  EXPECT_TRUE(first->poll() == std::nullopt) << "the first instance must keep running";

  quit_through_tray(*first);
}

TEST_F(ProgramTest, RunsInAWaylandSessionOnItsXDisplay) {
  WaylandSession wayland(home_);
  ASSERT_TRUE(wayland.ready()) << wayland.err();
  // Left to itself, GTK would take the Wayland display here, where the shortcut's key grab cannot exist.
  auto program = home_.start({}, {}, wayland.env());
  ASSERT_TRUE(wait_until(
      [&] { return program->poll().has_value() || TrayMenu().find_item(program->pid(), "יציאה").has_value(); },
      kOutcomeWait));
  ASSERT_FALSE(program->poll().has_value()) << "exit status " << *program->poll() << "\n" << program->err();
  // Its windows are on the X display, as on an X11 session.
  EXPECT_TRUE(wait_until([] { return visible_window_sizes("Nuvelo") == std::vector<std::string>{"520x560"}; },
                         kOutcomeWait))
      << ::testing::PrintToString(visible_window_sizes("Nuvelo"));
  quit_through_tray(*program);
}

TEST_F(ProgramTest, WithoutAnyXDisplayStartUpEndsNamingWhatIsNeeded) {
  WaylandSession wayland(home_);
  ASSERT_TRUE(wayland.ready()) << wayland.err();
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> named;  // what the message must say, beside the X11 display and the package
  } cases[] = {
      {"a Wayland session without XWayland", wayland.env(), {"this Wayland session has no XWayland"}},
      {"no session at all", {{"WAYLAND_DISPLAY", ""}}, {"DISPLAY is not set", "xvfb-run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = c.env;
    environment["DISPLAY"] = "";
    auto program = home_.start({"--hidden"}, {}, environment);
    const auto status = program->wait(kOutcomeWait);
    ASSERT_TRUE(status.has_value()) << "the program kept running without an X display";
    EXPECT_EQ(*status, 101);
    const std::string err = program->err();
    const auto line_start = err.find("error while building Nuvelo Desktop: cannot open the display: ");
    ASSERT_NE(line_start, std::string::npos) << err;
    EXPECT_TRUE(line_start == 0 || err[line_start - 1] == '\n') << err;
    const std::string line = err.substr(line_start, err.find('\n', line_start) - line_start);
    std::vector<std::string> named = c.named;
    named.insert(named.end(), {"X11 display", "the package xwayland"});
    for (const auto& text : named) EXPECT_NE(line.find(text), std::string::npos) << text << "\n" << line;
  }
  EXPECT_EQ(folder_listing(home_.tmp_dir()), "");
}

TEST_F(ProgramTest, RunsEndedBySignalsLeaveNothingInTheTemporaryFolder) {
  home_.write_key("key-e2e");
  for (int run = 0; run < 2; ++run) {
    auto program = home_.start({"--hidden"});
    ASSERT_TRUE(wait_for_tray(program->pid())) << program->err();
    EXPECT_EQ(program->stop(), 128 + SIGTERM);
  }
  EXPECT_EQ(folder_listing(home_.tmp_dir()), "");
  // The tray's icon is one file, in the user's runtime folder, used again by the next run.
  EXPECT_EQ(folder_listing(home_.run_dir() / "io.nuvelo.desktop" / "icons"), "nuvelo-desktop.png\n");
}

}  // namespace
}  // namespace nuvelo::testing
