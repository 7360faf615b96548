/*
 * Checks how the settings file in the support folder is read and written. load_app_config returns
 * default_settings when the file is missing or has any parse or type fault. It accepts either an
 * object with known keys or a positional array, and save_app_config writes one fixed
 * pretty-printed form. Saving is also checked for keeping the previous file when a write fails,
 * and for copying an unreadable file to config.json.damaged before replacing it.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "build_config.h"
#include "recording_app.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using testing::read_text;
using testing::write_text;

class AppConfigFile : public ::testing::Test {
 protected:
  // Overwrites config.json with exactly the given text, so an earlier save or load in the same
  // test cannot affect the result.
  AppConfig load(std::string_view content) {
    write_text(home.support() / "config.json", content);
    return load_app_config(app);
  }
  // Members are built in declaration order, so the recording app is made after the home folder and
  // finds its folders under it.
  testing::TempHome home;
  testing::RecordingApp app;
};

// Nothing is written before this load, and the last check proves that reading never creates the
// file.
TEST_F(AppConfigFile, MissingFileGivesDefaults) {
  const AppConfig d = load_app_config(app);
  EXPECT_EQ(d, default_settings());
  EXPECT_EQ(d.api_base, build::kServiceOrigin);
  EXPECT_EQ(d.api_key_header, "authorization");
  EXPECT_EQ(d.upload_field, "files");
  EXPECT_TRUE(d.watch_folders.empty());
  EXPECT_TRUE(d.autostart);
  EXPECT_FALSE(std::filesystem::exists(home.support() / "config.json"));
}

TEST_F(AppConfigFile, LoadsWhatIsThereAndDefaultsTheRest) {
  AppConfig only_base = load(R"({"api_base": "https://x.example/"})");
  EXPECT_EQ(only_base.api_base, "https://x.example/");
  EXPECT_EQ(service_base(only_base), "https://x.example");
  EXPECT_EQ(only_base.upload_field, "files");

  // Keys differing in case and unknown keys of any shape are ignored; known keys beside them still load.
  AppConfig mixed = load(R"({"API_BASE": 1, "x": {"a": [null]}, "y": null, "autostart": false, "x": 2,
                             "watch_folders": ["/a", "/b"]})");
  // API_BASE does not match api_base, so its number value is not a type fault and the default
  // stays. The repeated unknown key x is also tolerated, while a repeated known key is a fault
  // below.
  EXPECT_EQ(mixed.api_base, build::kServiceOrigin);
  EXPECT_FALSE(mixed.autostart);
  EXPECT_EQ(mixed.watch_folders, (std::vector<std::string>{"/a", "/b"}));

  // The array form maps by position to api_base, api_key_header, upload_field, watch_folders and
  // autostart. Fewer elements leave the rest at their defaults, while a sixth element is a fault.
  AppConfig five = load(R"(["b", "h", "f", ["/w"], false])");
  EXPECT_EQ(five, (AppConfig{"b", "h", "f", {"/w"}, false}));
  AppConfig two = load(R"(["b", "h"])");
  EXPECT_EQ(two.api_base, "b");
  EXPECT_EQ(two.api_key_header, "h");
  EXPECT_EQ(two.upload_field, "files");
  EXPECT_TRUE(two.autostart);
  EXPECT_EQ(load("[]"), default_settings());
}

TEST_F(AppConfigFile, AnyFaultGivesAllDefaults) {
  // Each text has one fault: a repeated known key, a wrong type or null, a non-string folder, an
  // extra array element, a top-level value that is neither object nor array, empty input, a
  // trailing comma, a comment, bytes before the object, two documents, an invalid byte, or a form
  // feed before the object. One fault discards every good key beside it.
  const char* faulty[] = {
      R"({"api_base": "a", "api_base": "b"})",
      R"({"api_base": "a", "autostart": "false"})",
      R"({"api_base": "a", "autostart": null})",
      R"({"api_base": "a", "watch_folders": "/x"})",
      R"({"api_base": "a", "watch_folders": ["/x", 1]})",
      R"(["a", "b", "c", [], true, 6])",
      R"("a")",
      "null",
      "",
      R"({"api_base": "a",})",
      "// settings\n{\"api_base\": \"a\"}",
      "\xEF\xBB\xBF{\"api_base\": \"a\"}",
      R"({"api_base": "a"} {"api_base": "b"})",
      "{\"api_base\": \"a\xFF\"}",
      "\f{\"api_base\": \"a\"}",
  };
  // The failing text is streamed into the message, so a broken case names itself.
  for (const char* text : faulty) EXPECT_EQ(load(text), default_settings()) << text;
}

TEST_F(AppConfigFile, SavesTheExactPrettyForm) {
  // Defaults are written with two-space indentation, keys in struct order, an empty array as [],
  // and no final newline.
  ASSERT_TRUE(save_app_config(app, default_settings()));
  EXPECT_EQ(read_text(home.support() / "config.json"),
            std::string("{\n  \"api_base\": \"") + build::kServiceOrigin +
                "\",\n  \"api_key_header\": \"authorization\",\n  \"upload_field\": \"files\",\n"
                "  \"watch_folders\": [],\n  \"autostart\": true\n}");

  // The first folder holds non-ASCII UTF-8 bytes, which must be written unchanged. The second
  // holds a quote, a backslash, a tab and byte 0x01, which must be escaped as shown in the
  // expected text.
  AppConfig c{"https://h/", "X-Key", "doc", {"/home/u/\xD7\xA7\xD7\x91\xD7\x9C\xD7\x95\xD7\xAA", "/a\"b\\c\t\x01/"}, false};
  ASSERT_TRUE(save_app_config(app, c));
  EXPECT_EQ(read_text(home.support() / "config.json"),
            "{\n  \"api_base\": \"https://h/\",\n  \"api_key_header\": \"X-Key\",\n  \"upload_field\": \"doc\",\n"
            "  \"watch_folders\": [\n    \"/home/u/\xD7\xA7\xD7\x91\xD7\x9C\xD7\x95\xD7\xAA\",\n"
            "    \"/a\\\"b\\\\c\\t\\u0001/\"\n  ],\n  \"autostart\": false\n}");
  // Round trip: the escaped form reads back as equal settings.
  EXPECT_EQ(load_app_config(app), c);
}

TEST_F(AppConfigFile, FailedSaveLeavesTheOldFile) {
  AppConfig c = default_settings();
  c.api_base = "https://old";
  ASSERT_TRUE(save_app_config(app, c));
  // A value over 4096 bytes makes the new file larger than the 100-byte limit set below, so the
  // write fails partway through.
  c.api_base = "https://new/" + std::string(4096, 'x');
  {
    testing::FileSizeLimit limit(100);  // the disk "fills up" half-way through the write
    auto r = save_app_config(app, c);
    ASSERT_FALSE(r);
    // The error carries the system's own message for the failed write.
    EXPECT_NE(r.error().find("File too large"), std::string::npos) << r.error();
  }
  // The file from the earlier save survived the failed save unchanged.
  EXPECT_EQ(load_app_config(app).api_base, "https://old");
  // A folder where the support folder should be: the error is the system's text. (An application handle finds
  // its folders when it is made.)
  testing::TempHome other;
  // A plain file named Application Support under Library blocks creation of the support folder.
  write_text(other.path() / "Library" / "Application Support", "a file");
  const testing::RecordingApp other_app;
  auto blocked = save_app_config(other_app, c);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("Not a directory"), std::string::npos);
}

TEST_F(AppConfigFile, SaveKeepsAFileThatCannotBeReadAside) {
  const fs::path file = home.support() / "config.json";
  const fs::path damaged = home.support() / "config.json.damaged";
  AppConfig mine = default_settings();
  mine.watch_folders = {"/home/u/receipts"};

  // Files that read well, or no file at all, are simply replaced.
  ASSERT_TRUE(save_app_config(app, mine));
  ASSERT_TRUE(save_app_config(app, mine));
  // An empty array reads as defaults without a fault, so it counts as a good file and is not
  // copied aside.
  write_text(file, "[]");
  ASSERT_TRUE(save_app_config(app, mine));
  EXPECT_FALSE(fs::exists(damaged));

  const char* faulty[] = {
      R"({"api_base": "https://mine.example", "watch_folders": ["/a"], "autostart": "false"})",
      R"({"api_base": "https://mine.example", "watch_folders": ["/a"],})",
      "{\"api_base\": \"https://mine\xFF.example\"}",
  };
  for (const char* text : faulty) {
    SCOPED_TRACE(text);
    write_text(file, text);
    EXPECT_EQ(load_app_config(app), default_settings());  // the reading rule is unchanged
    ASSERT_TRUE(save_app_config(app, mine));
    EXPECT_EQ(read_text(damaged), text);  // one generation: the latest file that could not be read
    // app_config_text produces the same text that save_app_config writes, so the file is compared
    // with the serializer's output.
    EXPECT_EQ(read_text(file), app_config_text(mine));
  }
  // The next save over a good file leaves the kept copy alone.
  ASSERT_TRUE(save_app_config(app, default_settings()));
  // faulty[2] was the last unreadable file. The save over the good file written in the loop's last
  // round left that copy unchanged.
  EXPECT_EQ(read_text(damaged), faulty[2]);
}

// Only a run of slashes at the very end is removed. A trailing space stops the trim, and a string
// of slashes only becomes empty.
TEST(TrimTrailingSlashes, RemovesOnlyFinalSlashes) {
  EXPECT_EQ(trim_trailing_slashes("https://a.b///"), "https://a.b");
  EXPECT_EQ(trim_trailing_slashes("/"), "");
  EXPECT_EQ(trim_trailing_slashes("https://a.b/p"), "https://a.b/p");
  EXPECT_EQ(trim_trailing_slashes("https://a.b/ "), "https://a.b/ ");
  EXPECT_EQ(trim_trailing_slashes(""), "");
}

}  // namespace
}  // namespace nuvelo
