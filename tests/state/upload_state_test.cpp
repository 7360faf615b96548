#include "state/upload_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/time.h"
#include "recording_app.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using testing::read_text;
using testing::write_text;

const std::string kA(64, 'a');
const std::string kB(64, 'b');

class UploadStateFile : public ::testing::Test {
 protected:
  UploadState load(std::string_view content) {
    write_text(home.support() / "state.json", content);
    return load_upload_state(app);
  }
  testing::TempHome home;
  testing::RecordingApp app;
};

TEST_F(UploadStateFile, LoadsObjectAndArrayForms) {
  UploadState s = load(R"({"extra": [1], "files": {
      "a": {"path": "/p", "status": "uploaded", "ts": "t", "x": {}},
      "b": ["/q", "failed", null, "t2"],
      "c": {"path": "/r", "status": "uploaded", "document_id": "d1", "ts": "t3"},
      "a": {"path": "/later", "status": "failed", "document_id": null, "ts": "t4"}}})");
  ASSERT_EQ(s.files.size(), 3u);
  EXPECT_EQ(s.files["a"], (FileRecord{"/later", "failed", std::nullopt, "t4"}));
  EXPECT_EQ(s.files["b"], (FileRecord{"/q", "failed", std::nullopt, "t2"}));
  EXPECT_EQ(s.files["c"].document_id, "d1");
  EXPECT_EQ(load(R"([{"a": ["/q", "failed", "id", "t2"]}])").files["a"].document_id, "id");
}

TEST_F(UploadStateFile, OneMalformedEntryEmptiesTheRecord) {
  const char* faulty[] = {
      R"({"files": {"a": {"path": "/p", "status": "uploaded"}}})",                      // no ts
      R"({"files": {"a": ["/q", "failed", null]}})",                                    // three elements
      R"({"files": {"a": {"path": "/p", "path": "/p", "status": "s", "ts": "t"}}})",  // repeated field
      R"({"files": {"a": {"path": "/p", "status": "s", "ts": 1}}})",
      R"({"files": {"a": {"path": "/p", "status": "s", "ts": "t", "document_id": 5}}})",
      R"({"files": {}, "files": {}})",
      R"({"other": {}})",
      R"({"files": null})",
      R"({"files": []})",
      "[]",
      "null",
      "{",
  };
  for (const char* text : faulty) EXPECT_TRUE(load(text).files.empty()) << text;
}

TEST_F(UploadStateFile, SavesTheExactPrettyForm) {
  save_upload_state(app, {});
  EXPECT_EQ(read_text(home.support() / "state.json"), "{\n  \"files\": {}\n}");
  UploadState s;
  s.files[kA] = {"/d/\xD7\x90\".pdf", "uploaded", "42", "2026-12-14T11:19:01+00:00"};
  s.files[kB] = {"/d/b.png", "failed", std::nullopt, "2026-12-14T11:19:02.250+00:00"};
  save_upload_state(app, s);
  EXPECT_EQ(read_text(home.support() / "state.json"),
            "{\n  \"files\": {\n"
            "    \"" + kA + "\": {\n"
            "      \"path\": \"/d/\xD7\x90\\\".pdf\",\n      \"status\": \"uploaded\",\n"
            "      \"document_id\": \"42\",\n      \"ts\": \"2026-12-14T11:19:01+00:00\"\n    },\n"
            "    \"" + kB + "\": {\n"
            "      \"path\": \"/d/b.png\",\n      \"status\": \"failed\",\n"
            "      \"document_id\": null,\n      \"ts\": \"2026-12-14T11:19:02.250+00:00\"\n    }\n"
            "  }\n}");
  EXPECT_EQ(load_upload_state(app), s);
}

TEST_F(UploadStateFile, EscapesControlCharactersQuotesAndBackslashes) {
  UploadState s;
  s.files[kA] = {"/d/\t\n\x01\x1F\x7F\\\"/\xC3\xA9.pdf", "uploaded", "id\"1", "t"};
  save_upload_state(app, s);
  EXPECT_EQ(read_text(home.support() / "state.json"),
            "{\n  \"files\": {\n    \"" + kA + "\": {\n"
            "      \"path\": \"/d/\\t\\n\\u0001\\u001f\x7F\\\\\\\"/\xC3\xA9.pdf\",\n"
            "      \"status\": \"uploaded\",\n      \"document_id\": \"id\\\"1\",\n      \"ts\": \"t\"\n    }\n  }\n}");
  EXPECT_EQ(load_upload_state(app), s);
}

TEST_F(UploadStateFile, RecordingReplacesAndStampsNow) {
  UploadState s = load(R"({"files": {"x": {"path": "/malformed"}}})");  // loads empty
  record_file_state(app, s, kA, "/old.pdf", "failed", std::nullopt);
  record_file_state(app, s, kA, "/new.pdf", "uploaded", "7");
  const UploadState back = load_upload_state(app);
  ASSERT_EQ(back.files.size(), 1u);  // the malformed entry is gone with the next save
  const FileRecord& r = back.files.at(kA);
  EXPECT_EQ(r.path, "/new.pdf");
  EXPECT_EQ(r.status, "uploaded");
  EXPECT_EQ(r.document_id, "7");
  const auto ts = parse_rfc3339(r.ts);
  ASSERT_TRUE(ts);
  EXPECT_LT(std::chrono::abs(*ts - std::chrono::system_clock::now()), std::chrono::minutes(1));
  EXPECT_TRUE(r.ts.ends_with("+00:00"));
}

TEST_F(UploadStateFile, FailedSaveKeepsThePreviousRecordWhole) {
  UploadState s;
  record_file_state(app, s, kA, "/a.pdf", "uploaded", std::nullopt);
  const std::string before = read_text(home.support() / "state.json");
  {
    // The disk "fills up" half-way through the next save, which is ignored.
    testing::FileSizeLimit limit(before.size() + 10);
    record_file_state(app, s, kB, std::string(4096, 'p'), "uploaded", std::nullopt);
  }
  EXPECT_EQ(read_text(home.support() / "state.json"), before);
  EXPECT_EQ(load_upload_state(app).files.count(kA), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(home.support())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace nuvelo
