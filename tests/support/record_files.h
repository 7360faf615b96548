// What tests and benchmarks of the upload record share: the record's text as the general JSON writer makes it
// (the bytes the file has always had), and a count of the readings of state.json.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_write.h"
#include "state/upload_state.h"

namespace nuvelo::testing {

inline std::string general_writer_text(const UploadState& state) {
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [digest, r] : state.files) {
    files[digest] = {
        {"path", r.path},
        {"status", r.status},
        {"document_id", r.document_id ? nlohmann::ordered_json(*r.document_id) : nlohmann::ordered_json(nullptr)},
        {"ts", r.ts},
    };
  }
  return json_text({{"files", std::move(files)}}, 2);
}

// Counts the openings of state.json in `folder` from construction on (each reading is one; a save writes
// another file and renames it).
class StateOpenings {
 public:
  explicit StateOpenings(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~StateOpenings() { ::close(fd_); }
  StateOpenings(const StateOpenings&) = delete;
  StateOpenings& operator=(const StateOpenings&) = delete;

  size_t count() {
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len && std::string_view(e->name) == "state.json") ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  size_t count_ = 0;
};

}  // namespace nuvelo::testing
