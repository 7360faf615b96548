#pragma once
// What the uploader tests read back: the activity log's lines and the file bytes of an upload request.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service.h"
#include "temp_home.h"

namespace nuvelo::testing {

// Every activity line so far, oldest first, without its time stamp (which every line must have).
inline std::vector<nlohmann::json> activity(const TempHome& home) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(home.logs() / "uploads.log");
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_TRUE(j.contains("ts")) << line;
    j.erase("ts");
    lines.push_back(std::move(j));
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
