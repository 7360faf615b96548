#pragma once
// What the tests read back: the activity log's lines and the file bytes of an upload request.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service.h"
#include "temp_home.h"

namespace nuvelo::testing {

// Every line the log has ended so far, oldest first. A line still being written (no newline yet) is left for a
// later look: a reader may see part of an append.
inline std::vector<nlohmann::json> logged_lines(const TempHome& home) {
  std::vector<nlohmann::json> lines;
  const auto path = home.logs() / "uploads.log";
  if (!std::filesystem::exists(path)) return lines;
  const std::string text = read_text(path);
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  return lines;
}

// The same lines without their time stamp (which every line must have).
inline std::vector<nlohmann::json> activity(const TempHome& home) {
  std::vector<nlohmann::json> lines = logged_lines(home);
  for (auto& j : lines) {
    EXPECT_TRUE(j.contains("ts")) << j.dump();
    j.erase("ts");
  }
  return lines;
}

// The lines of one event.
inline std::vector<nlohmann::json> lines_of(const TempHome& home, std::string_view event) {
  std::vector<nlohmann::json> out;
  for (auto& line : activity(home)) {
    if (line["event"] == event) out.push_back(std::move(line));
  }
  return out;
}

// The file bytes of a recorded upload request (between the part's blank line and the closing boundary).
inline std::string uploaded_bytes(const RecordedRequest& r) {
  const size_t start = r.body.find("\r\n\r\n") + 4;
  const size_t end = r.body.rfind("\r\n--");
  return r.body.substr(start, end - start);
}

}  // namespace nuvelo::testing
