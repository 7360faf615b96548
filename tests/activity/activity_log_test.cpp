#include "activity/activity_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cfloat>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/json.h"
#include "recording_app.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::write_text;

const std::string kTs = R"("ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

class ActivityLog : public ::testing::Test {
 protected:
  std::filesystem::path log() const { return home.logs() / "uploads.log"; }
  testing::TempHome home;
  testing::RecordingApp app;
};

TEST_F(ActivityLog, LinesAreCompactWithKeysInByteOrder) {
  append_activity(app, "no_api_key", "/d/a.pdf", json::object());
  append_activity(app, "uploaded", "/d/b.pdf",
                  {{"sha256", "ab"}, {"http_status", 201}, {"document_id", nullptr}});
  append_activity(app, "x", "/d/\"q\"\n\xD7\x90\x01.pdf", {{"file", "replaced"}, {"n", {{"b", 1.5}, {"a", true}}}});
  append_activity(app, "y", "/d/c.pdf", json::array({1, 2}));  // not an object: adds nothing
  const auto lines = lines_of(read_text(log()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\{"event":"no_api_key","file":"/d/a.pdf",)" + kTs + "\\}")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\{"document_id":null,"event":"uploaded","file":"/d/b.pdf","http_status":201,)"
                           R"("sha256":"ab",)" + kTs + "\\}")))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with(R"({"event":"x","file":"replaced","n":{"a":true,"b":1.5},"ts":)")) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\{"event":"y","file":"/d/c.pdf",)" + kTs + "\\}")));
  append_activity(app, "z", "/d/\"q\"\n\xD7\x90\x01.pdf", json::object());
  EXPECT_NE(read_text(log()).find(R"("file":"/d/\"q\"\n)" "\xD7\x90" R"(\u0001.pdf")"), std::string::npos);
}

TEST_F(ActivityLog, RotatesOnlyPastFiveMebibytes) {
  write_text(log(), std::string(kActivityLogLimit - 1, 'x') + "\n");  // exactly the limit
  write_text(home.logs() / "uploads.log.1", "older");
  append_activity(app, "a", "", json::object());
  EXPECT_GT(std::filesystem::file_size(log()), kActivityLogLimit);
  EXPECT_EQ(read_text(home.logs() / "uploads.log.1"), "older");
  append_activity(app, "b", "", json::object());
  const std::string rotated = read_text(home.logs() / "uploads.log.1");
  EXPECT_GT(rotated.size(), kActivityLogLimit);
  EXPECT_TRUE(lines_of(rotated).back().starts_with(R"({"event":"a")"));
  const auto fresh = lines_of(read_text(log()));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(fresh[0].starts_with(R"({"event":"b")"));
}

TEST_F(ActivityLog, ConcurrentWritersKeepLinesWhole) {
  std::vector<std::jthread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) append_activity(app, "retry", std::string(300, 'a' + w), {{"attempt", i}});
    });
  writers.clear();
  const auto lines = lines_of(read_text(log()));
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) EXPECT_FALSE(json::parse(l, nullptr, false).is_discarded()) << l;
}

TEST_F(ActivityLog, UnwritableFolderLosesLinesSilently) {
  write_text(home.path() / "Library" / "Logs", "a file, not a folder");
  EXPECT_NO_THROW(append_activity(app, "a", "f", json::object()));
  EXPECT_TRUE(read_recent_activity(app, 50).empty());
}

TEST_F(ActivityLog, RecentActivityNewestFirst) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += i % 10 == 3 ? "junk\n" : R"({"event":"e","n":)" + std::to_string(i) + "}\r\n";
  write_text(log(), text);
  auto items = read_recent_activity(app, 50);
  // 50 lines taken (59 down to 10), five of them junk.
  ASSERT_EQ(items.size(), 45u);
  EXPECT_EQ(items.front()["n"], 59);
  EXPECT_EQ(items.back()["n"], 10);

  write_text(log(), "{\"n\":1}\n  [1, 2]  \n\n{\"n\":2}");  // last line without its line feed counts
  items = read_recent_activity(app, 50);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["n"], 2);
  EXPECT_EQ(items[1], json::array({1, 2}));

  // A line cut inside a character while it is being written is left out; the rest stays.
  write_text(log(), "{\"n\":1}\n{\"file\":\"\xD7");
  items = read_recent_activity(app, 50);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["n"], 1);

  // A line nested too deep for the strict reader is skipped like any other line that does not parse; a line
  // of ordinary depth is kept.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  write_text(log(), nested(300'000) + "\n" + nested(100) + "\n{\"n\":1}\n" + nested(300'000) + "\n");
  items = read_recent_activity(app, 50);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["n"], 1);
  EXPECT_EQ(items[1].dump(), nested(100));

  // An invalid byte inside the written log makes it unreadable as a whole.
  write_text(log(), "{\"n\":1}\n{\"f\":\"\xFF\"}\n{\"n\":3}\n");
  EXPECT_TRUE(read_recent_activity(app, 50).empty());
  std::filesystem::remove(log());
  EXPECT_TRUE(read_recent_activity(app, 50).empty());
}

// Every line the log writes is read back. A value taken from outside (a service's answer) may nest as deep as the
// strict reader takes a whole text, one level more than it can stand inside a line: such a member is written as
// an empty object, as an answer that is not JSON is, and its line keeps the rest.
TEST_F(ActivityLog, EveryWrittenLineIsReadBack) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  size_t deepest = 1;
  while (deepest < 100'000 && parse_json_strict(nested(deepest + 1))) ++deepest;
  const json fits = to_nlohmann(*parse_json_strict(nested(deepest - 1)));
  const json too_deep = to_nlohmann(*parse_json_strict(nested(deepest)));
  append_activity(app, "upload_failed", "/d/a.pdf", {{"body", fits}, {"http_status", 400}});
  append_activity(app, "upload_failed", "/d/b.pdf", {{"body", too_deep}, {"http_status", 400}, {"sha256", "ab"}});

  const auto items = read_recent_activity(app, 50);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["body"], fits);
  auto last = items[0];
  last.erase("ts");
  EXPECT_EQ(last, (json{{"body", json::object()},
                        {"event", "upload_failed"},
                        {"file", "/d/b.pdf"},
                        {"http_status", 400},
                        {"sha256", "ab"}}));
}

// A line of numbers beyond a double's range is read with the nearest finite double; a line nested far deeper than
// any activity line is left out, and nothing read can break the writer that hands lines to the pages.
TEST_F(ActivityLog, RecentActivityTakesHugeNumbersAndLeavesOutDeepNesting) {
  write_text(log(), "{\"n\":1e400}\n" + std::string(100'000, '[') + std::string(100'000, ']') + "\n{\"n\":2}\n");
  const auto items = read_recent_activity(app, 50);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["n"], 2);
  EXPECT_EQ(items[1]["n"], DBL_MAX);
  for (const auto& item : items) EXPECT_EQ(json::parse(item.dump()), item);
}

}  // namespace
}  // namespace nuvelo
