/*
 * Tests loading, saving and caching of state.json, the record of each file's upload. Loading
 * accepts an entry as an object or as a four-element array and keeps the last of repeated keys.
 * Any malformed input yields an empty record. Saving writes one exact pretty form that must match
 * the general JSON writer byte for byte. UploadRecord keeps a copy it reads again only when the
 * file changes, holds refreshed times until flush, sets aside odd or damaged files, and reports a
 * failing save once until a save works again.
 */
#include "state/upload_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "activity_lines.h"
#include "base/files.h"
#include "base/json_write.h"
#include "base/time.h"
#include "record_files.h"
#include "recording_app.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using testing::general_writer_text;
using testing::read_text;
using testing::StateOpenings;
using testing::StateReads;
using testing::write_text;

// Two distinct 64-character keys used as record keys throughout.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

class UploadStateFile : public ::testing::Test {
 protected:
  // Writes the content as state.json in the temporary support folder and loads it through the app,
  // so each call replaces what the previous call wrote.
  UploadState load(std::string_view content) {
    write_text(home.support() / "state.json", content);
    return load_upload_state(app);
  }
  testing::TempHome home;
  testing::RecordingApp app;
};

TEST_F(UploadStateFile, LoadsObjectAndArrayForms) {
  // The unknown top-level "extra" and the unknown field "x" are ignored. Key "a" appears twice and
  // the second entry replaces the first, leaving 3 entries.
  UploadState s = load(R"({"extra": [1], "files": {
      "a": {"path": "/p", "status": "uploaded", "ts": "t", "x": {}},
      "b": ["/q", "failed", null, "t2"],
      "c": {"path": "/r", "status": "uploaded", "document_id": "d1", "ts": "t3"},
      "a": {"path": "/later", "status": "failed", "document_id": null, "ts": "t4"}}})");
  ASSERT_EQ(s.files.size(), 3u);
  EXPECT_EQ(s.files["a"], (FileRecord{"/later", "failed", std::nullopt, "t4"}));
  EXPECT_EQ(s.files["b"], (FileRecord{"/q", "failed", std::nullopt, "t2"}));
  EXPECT_EQ(s.files["c"].document_id, "d1");
  // A top-level one-element array holding the files map also loads, and here the third array
  // element supplies document_id.
  EXPECT_EQ(load(R"([{"a": ["/q", "failed", "id", "t2"]}])").files["a"].document_id, "id");
}

TEST_F(UploadStateFile, OneMalformedEntryEmptiesTheRecord) {
  // Each text breaks one rule. The faults are: a missing ts; the wrong array length; a field
  // repeated inside an entry; a non-string ts or document_id; files repeated, missing, null or an
  // array; a top-level empty array or null; and JSON cut short.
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
  // One fault empties the whole record, not just the faulty entry. Each load writes the file anew,
  // so faults never pile up.
  for (const char* text : faulty) EXPECT_TRUE(load(text).files.empty()) << text;
}

TEST_F(UploadStateFile, SavesTheExactPrettyForm) {
  // An empty state still writes the files member, as an empty object.
  save_upload_state(app, {});
  EXPECT_EQ(read_text(home.support() / "state.json"), "{\n  \"files\": {}\n}");
  UploadState s;
  s.files[kA] = {"/d/\xD7\x90\".pdf", "uploaded", "42", "2026-12-14T11:19:01+00:00"};
  s.files[kB] = {"/d/b.png", "failed", std::nullopt, "2026-12-14T11:19:02.250+00:00"};
  save_upload_state(app, s);
  // The form uses two-space indentation and field order path, status, document_id, ts. A missing
  // document_id is written as null and there is no trailing newline. The quote in the path is
  // escaped, while non-ASCII bytes stay raw.
  EXPECT_EQ(read_text(home.support() / "state.json"),
            "{\n  \"files\": {\n"
            "    \"" + kA + "\": {\n"
            "      \"path\": \"/d/\xD7\x90\\\".pdf\",\n      \"status\": \"uploaded\",\n"
            "      \"document_id\": \"42\",\n      \"ts\": \"2026-12-14T11:19:01+00:00\"\n    },\n"
            "    \"" + kB + "\": {\n"
            "      \"path\": \"/d/b.png\",\n      \"status\": \"failed\",\n"
            "      \"document_id\": null,\n      \"ts\": \"2026-12-14T11:19:02.250+00:00\"\n    }\n"
            "  }\n}");
  // The written text loads back to the same state.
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

TEST(UploadStateText, SameBytesAsTheGeneralWriter) {
  const struct {
    const char* what;
    std::string text;
  } strings[] = {
      {"empty", ""},
      {"plain", "/home/u/docs/receipt.pdf"},
      {"quotes and backslashes", "C:\\a\"b\"\\"},
      {"every control character", [] {
         std::string s;
         // Every byte from 1 to 0x1F, then NUL, DEL and a slash. NUL is added with an explicit
         // length because a C string would stop at it.
         for (char c = 1; c < 0x20; ++c) s += c;
         return s + std::string(1, '\0') + "\x7F/";
       }()},
      {"non-ASCII", "/d/\xD7\x90\xD7\x91 \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x84.pdf"},
      {"U+FFFD and the last code point", "\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
      {"not UTF-8", "/d/\xFF\xC3(\xED\xA0\x80\xF0\x9F\x93.pdf"},
  };
  std::vector<UploadState> states;
  UploadState all;
  for (const auto& s : strings) {
    SCOPED_TRACE(s.what);
    UploadState one;
    // The same text is used as the key and as every field, so escaping is checked in keys as well
    // as in values.
    one.files[s.text] = {s.text, s.text, s.text, s.text};
    one.files[kA] = {s.text, "uploaded", std::nullopt, "2026-12-14T11:19:01.250+00:00"};
    states.push_back(one);
    // all gathers one entry per case into a single state, with keys kept apart by appending the
    // case name.
    all.files[kB + s.what] = {s.text, "failed", std::nullopt, s.text};
  }
  // Each kind of special byte at every place in and around a run of eight plain ones.
  for (const std::string special : {"\"", "\\", "\n", "\x01", "\x1F", "\x7F", "\xC3\xA9", "\xFF", "\xE2\x82"}) {
    UploadState shifted;
    for (size_t at = 0; at < 18; ++at) {
      // at runs from 0 to 17 and 17 - at z's follow, so there are always 17 plain bytes and the
      // special sequence moves through every offset. For example, at 3 gives "aaa", then the
      // special sequence, then 14 z's.
      const std::string text = std::string(at, 'a') + special + std::string(17 - at, 'z');
      shifted.files[text] = {text, "uploaded", text, text};
    }
    states.push_back(shifted);
  }
  UploadState many;
  // 1000 entries. Every third one (i = 0, 3, 6, ...) is failed, and odd i carry a document_id, so
  // both forms of each field appear throughout.
  for (int i = 0; i < 1000; ++i)
    many.files[std::to_string(i * 7919)] = {"/d/" + std::to_string(i) + ".pdf", i % 3 ? "uploaded" : "failed",
                                           i % 2 ? std::optional<std::string>(std::to_string(i)) : std::nullopt,
                                           "2026-12-14T11:19:01+00:00"};
  states.push_back(all);
  states.push_back(many);
  for (const auto& state : states) EXPECT_EQ(upload_state_text(state), general_writer_text(state));
  EXPECT_EQ(upload_state_text({}), general_writer_text({}));
}

TEST_F(UploadStateFile, RecordingReplacesAndStampsNow) {
  // The single malformed entry makes this load empty, so s starts with no entries.
  UploadState s = load(R"({"files": {"x": {"path": "/malformed"}}})");  // loads empty
  record_file_state(app, s, kA, "/old.pdf", "failed", std::nullopt);
  // Recording the same key again replaces its entry instead of adding a second one.
  record_file_state(app, s, kA, "/new.pdf", "uploaded", "7");
  const UploadState back = load_upload_state(app);
  ASSERT_EQ(back.files.size(), 1u);  // the malformed entry is gone with the next save
  const FileRecord& r = back.files.at(kA);
  EXPECT_EQ(r.path, "/new.pdf");
  EXPECT_EQ(r.status, "uploaded");
  EXPECT_EQ(r.document_id, "7");
  const auto ts = parse_rfc3339(r.ts);
  ASSERT_TRUE(ts);
  // The stamp is the current time, within a minute, written in UTC with a +00:00 offset.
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
  // The failed save leaves the old file unchanged byte for byte and leaves no temporary file
  // behind.
  EXPECT_EQ(read_text(home.support() / "state.json"), before);
  EXPECT_EQ(load_upload_state(app).files.count(kA), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(home.support())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

// Waits until state.json is older than a tick of the file system's clock: only then does a reading stand for
// the file until the file changes.
void wait_until_settled(const fs::path& file) {
  // Polls up to 10000 times, 5 ms apart (about 50 seconds), before failing.
  for (int i = 0; i < 10000; ++i) {
    struct stat st {};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const auto ns = [](const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
    // The file counts as settled once both its modification time and its change time are more than
    // 200 ms in the past.
    if (ns(now) - std::max(ns(st.st_mtim), ns(st.st_ctim)) > 200'000'000LL) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "state.json never settled";
}

TEST_F(UploadStateFile, KeptRecordIsReadAgainOnlyWhenTheFileChanged) {
  const fs::path file = home.support() / "state.json";
  UploadState s;
  s.files[kA] = {"/a.pdf", "uploaded", "1", "2026-12-14T11:19:01+00:00"};
  s.files[kB] = {"/b.pdf", "uploaded", "2", "2026-12-14T11:19:01+00:00"};
  save_upload_state(app, s);
  wait_until_settled(file);
  // The record is made after settling, so its first reading can be kept.
  UploadRecord record(app);
  StateOpenings openings(home.support());
  EXPECT_EQ(record.current(), s);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(record.current(), s);
  EXPECT_EQ(openings.count(), 1u) << "a file that did not change is read once";

  const std::string text = read_text(file);
  // Offset of b's status value (the first "uploaded" after "/b.pdf"), for a one-byte write in
  // place.
  const size_t status_b = text.find("uploaded", text.find("/b.pdf"));
  const struct {
    const char* what;
    std::function<void()> change;
    std::function<void(UploadState&)> expect;
  } changes[] = {
      {"one byte written in place, same size and inode",
       [&] {
         const int fd = ::open(file.c_str(), O_WRONLY);
         // Size and inode stay the same and only the content and times differ, yet the record must
         // see the new value.
         ASSERT_EQ(::pwrite(fd, "X", 1, static_cast<off_t>(status_b)), 1);  // "Xploaded"
         ::close(fd);
       },
       [](UploadState& e) { e.files[kB].status = "Xploaded"; }},
      {"replaced by a rename with the same bytes",
       [&] {
         write_text(home.path() / "copy", read_text(file));
         // The rename gives a new inode with identical bytes; one more reading is still expected.
         fs::rename(home.path() / "copy", file);
       },
       [](UploadState&) {}},
      {"only its modification time set back",
       [&] {
         const std::array<timespec, 2> times{timespec{1, 0}, timespec{1, 0}};
         // Sets the access and modification times back to one second after the epoch and leaves
         // the bytes alone; the change time still moves forward.
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times.data(), 0), 0);
       },
       [](UploadState&) {}},
      {"a record removed", [&] { write_text(file, R"({"files": {}})"); },
       [](UploadState& e) { e.files.clear(); }},
  };
  UploadState expected = s;
  size_t reads = 1;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.change();
    c.expect(expected);
    EXPECT_EQ(record.current(), expected);
    // Each change costs exactly one more reading.
    EXPECT_EQ(openings.count(), ++reads);
    wait_until_settled(file);
    // Read once more when the first reading was of a file just changed (a slow run may take it settled).
    EXPECT_EQ(record.current(), expected);
    // At most one extra reading after settling.
    EXPECT_LE(openings.count(), reads + 1);
    reads = openings.count();
    EXPECT_EQ(record.current(), expected);
    EXPECT_EQ(openings.count(), reads) << "a settled file is read no more";
  }
}

TEST_F(UploadStateFile, RefreshedTimesAreSavedOnFlushOntoTheFileAsItIsThen) {
  const fs::path file = home.support() / "state.json";
  UploadState s;
  s.files[kA] = {"/a.pdf", "uploaded", "1", "2020-01-01T00:00:00+00:00"};
  s.files[kB] = {"/b.pdf", "uploaded", "2", "2020-01-01T00:00:00+00:00"};
  save_upload_state(app, s);
  UploadRecord record(app);
  // Nothing is refreshed yet, so this flush must write nothing.
  record.flush();  // nothing refreshed: nothing written
  record.current();
  record.refresh(kA);
  record.refresh(kB);
  EXPECT_EQ(load_upload_state(app), s) << "refreshed times wait for the flush";

  // Meanwhile b's record is removed by hand: the flush keeps that edit and refreshes a alone.
  UploadState edited = s;
  edited.files.erase(kB);
  // The hand edit is written in the saver's own form.
  write_text(file, upload_state_text(edited));
  record.flush();
  const UploadState after = load_upload_state(app);
  ASSERT_EQ(after.files.size(), 1u);
  const FileRecord& a = after.files.at(kA);
  // Only a's ts changes; its path, status and document_id stay as they were.
  EXPECT_EQ(a, (FileRecord{"/a.pdf", "uploaded", "1", a.ts}));
  const auto ts = parse_rfc3339(a.ts);
  ASSERT_TRUE(ts);
  EXPECT_LT(std::chrono::abs(*ts - std::chrono::system_clock::now()), std::chrono::minutes(1));

  const std::string saved = read_text(file);
  record.flush();  // nothing left to save
  EXPECT_EQ(read_text(file), saved);
  // Neither flush set the file aside.
  EXPECT_FALSE(fs::exists(home.support() / "state.json.damaged"));
}


TEST_F(UploadStateFile, OddRecordFilesAreSetAsideUnread) {
  const fs::path file = home.support() / "state.json";
  // 1 << 30 bytes, that is 1 GiB.
  constexpr off_t kHuge = off_t{1} << 30;
  const struct {
    const char* what;
    std::function<void()> make;
    std::function<bool(const fs::path&)> is_it;  // the file set aside is the odd one
  } cases[] = {
      {"a FIFO, with no writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"a damaged file of 1 GiB",
       [&] {
         const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, kHuge), 0);  // sparse: no disk taken
         ::close(fd);
       },
       [&](const fs::path& p) {
         return fs::is_regular_file(fs::symlink_status(p)) && fs::file_size(p) == kHuge;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty support folder.
    fs::remove_all(home.support());
    fs::create_directories(home.support());
    c.make();
    StateReads reads(home.support());
    UploadRecord record(app);
    std::atomic<bool> loaded = false;
    // The reading runs on its own thread, so a read that blocks on the FIFO cannot hang the test.
    // The main thread waits up to 20 seconds.
    std::thread reader([&] {
      EXPECT_TRUE(record.current().files.empty());
      loaded = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!loaded && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(loaded) << "the reading waits for a writer";
    // Opening the FIFO for writing lets a reader blocked in open return, so join cannot hang.
    if (!loaded) ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked reading end
    reader.join();
    EXPECT_EQ(reads.count(), 0u) << "the odd file was read";

    // The next save sets it aside, as any damaged record, and writes the record anew.
    record.record(kA, "/a.pdf", "uploaded", "1");
    EXPECT_EQ(load_upload_state(app).files.size(), 1u);
    std::vector<fs::path> aside;
    for (const auto& f : fs::directory_iterator(home.support()))
      if (f.path().filename().string().starts_with("state.json.damaged-")) aside.push_back(f.path());
    EXPECT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside.size() == 1 && c.is_it(aside[0]));
  }
}

// A save that fails is said once, in the activity log and by a notification, until a save works again; the
// next failure after that is said again.
TEST_F(UploadStateFile, AFailedSaveIsSaidOnceUntilASaveWorks) {
  const fs::path file = home.support() / "state.json";
  std::vector<std::pair<std::string, std::string>> notes;
  // The second argument receives the title and body of each failure notification.
  UploadRecord record(app, [&](std::string title, std::string body) { notes.emplace_back(title, body); });
  const struct {
    bool blocked;  // a folder stands where state.json belongs
    size_t said;   // activity lines and notifications so far
  } steps[] = {{true, 1}, {true, 1}, {false, 1}, {true, 2}, {true, 2}, {false, 2}, {false, 2}, {true, 3}};
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(n));
    // Clears either the folder or the file left by the previous step.
    fs::remove_all(file);
    if (step.blocked) fs::create_directories(file / "inside");
    record.record(std::string(64, static_cast<char>('0' + n)), "/d" + std::to_string(n) + ".pdf", "uploaded",
                  "1");
    ++n;
    const auto lines = testing::lines_of(home, "record_write_error");
    EXPECT_EQ(lines.size(), step.said);
    ASSERT_EQ(notes.size(), step.said);
    if (!step.blocked) {
      // A successful save writes every entry recorded so far, including those whose saves failed,
      // so the file holds n entries.
      EXPECT_EQ(load_upload_state(app).files.size(), static_cast<size_t>(n));
    }
  }
  for (const auto& [title, body] : notes) {
    EXPECT_EQ(title, "Nuvelo — שגיאה");
    EXPECT_NE(body.find(file.string()), std::string::npos) << body;
    // The body names the file and gives the system text for EISDIR, the error from writing where a
    // folder stands.
    EXPECT_NE(body.find(system_error_text(EISDIR)), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace nuvelo
