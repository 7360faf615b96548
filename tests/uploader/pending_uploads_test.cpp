/*
 * Tests that the pending-upload list is saved whole as indented JSON in the support folder, read
 * back unchanged, and deleted when the list is empty. Loading keeps only the string paths of a
 * well-formed file and returns an empty list for anything else at that place. Each case gets its
 * own TempHome and RecordingApp, so nothing carries over between cases.
 */
#include "uploader/pending_uploads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "recording_app.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using testing::RecordingApp;
using testing::TempHome;

TEST(PendingUploads, SavedWholeAndGoneWhenEmpty) {
  TempHome home;
  RecordingApp app;
  const fs::path file = home.support() / "pending.json";
  // Non-ASCII characters are written as they are, while the quotes inside the second path are
  // escaped with backslashes, as the expected text shows.
  save_pending_uploads(app, {"/home/u/Downloads/קבלה.pdf", "/tmp/a \"b\".png"});
  EXPECT_EQ(testing::read_text(file),
            "{\n  \"paths\": [\n    \"/home/u/Downloads/קבלה.pdf\",\n    \"/tmp/a \\\"b\\\".png\"\n  ]\n}");
  EXPECT_EQ(load_pending_uploads(app),
            (std::vector<std::string>{"/home/u/Downloads/קבלה.pdf", "/tmp/a \"b\".png"}));
  // Saving an empty list deletes the file instead of writing an empty array, so the next load
  // finds nothing.
  save_pending_uploads(app, {});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(load_pending_uploads(app).empty());
}

// Whatever stands at the list's place, the start reads what it can and is never held up.
TEST(PendingUploads, OnlyAWellFormedRegularFileIsRead) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> paths;
  } cases[] = {
      {"paths and others",
       [](const fs::path& f) { testing::write_text(f, R"({"paths":["/a.pdf",1,null,"","/b.pdf"]})"); },
       {"/a.pdf", "/b.pdf"}},
      {"not JSON", [](const fs::path& f) { testing::write_text(f, "{\"paths\":[\"/a.pdf\""); }, {}},
      {"no list", [](const fs::path& f) { testing::write_text(f, R"({"paths":"/a.pdf"})"); }, {}},
      {"a list alone", [](const fs::path& f) { testing::write_text(f, R"(["/a.pdf"])"); }, {}},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, {}},
      {"a pipe nobody writes to", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, {}},
      {"far too large",
       [](const fs::path& f) {
         // 5 << 20 is five mebibytes of filler. The JSON is valid and holds a path, yet the
         // expected result is empty, so size alone must make the load give up.
         testing::write_text(f, R"({"paths":["/a.pdf"],"x":")" + std::string(5 << 20, 'x') + "\"}");
       },
       {}},
  };
  for (const auto& c : cases) {
    TempHome home;
    RecordingApp app;
    // mkfifo and the folder case both need the parent folder to exist before make runs.
    fs::create_directories(home.support());
    c.make(home.support() / "pending.json");
    EXPECT_EQ(load_pending_uploads(app), c.paths) << c.what;
  }
}

}  // namespace
}  // namespace nuvelo
