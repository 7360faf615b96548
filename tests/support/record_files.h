// What tests and benchmarks of the upload record share: the record's text as the general JSON writer makes it
// (the bytes the file has always had), and counts of the readings and writings of state.json.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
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
        {"document_id",
         r.document_id ? nlohmann::ordered_json(*r.document_id) : nlohmann::ordered_json(nullptr)},
        {"ts", r.ts},
    };
  }
  return json_text({{"files", std::move(files)}}, 2);
}

// Counts the events of `counted` (a part of `watched`) on state.json in `folder`, from construction on.
class StateEvents {
 public:
  StateEvents(const std::filesystem::path& folder, uint32_t watched, uint32_t counted)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), counted_(counted) {
    ::inotify_add_watch(fd_, folder.c_str(), watched);
  }
  ~StateEvents() { ::close(fd_); }
  StateEvents(const StateEvents&) = delete;
  StateEvents& operator=(const StateEvents&) = delete;

  size_t count() {
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if ((e->mask & counted_) && e->len && std::string_view(e->name) == "state.json") ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  uint32_t counted_;
  size_t count_ = 0;
};

// The openings of state.json: each reading is one (a save writes another file and renames it).
struct StateOpenings : StateEvents {
  explicit StateOpenings(const std::filesystem::path& folder) : StateEvents(folder, IN_OPEN, IN_OPEN) {}
};

// The reads of state.json's bytes: an opening that reads nothing is none.
struct StateReads : StateEvents {
  explicit StateReads(const std::filesystem::path& folder) : StateEvents(folder, IN_ACCESS, IN_ACCESS) {}
};

// The renames onto state.json: each save is one. The temporary files' close events come between two renames,
// or inotify would merge them into one event.
struct StateWrites : StateEvents {
  explicit StateWrites(const std::filesystem::path& folder)
      : StateEvents(folder, IN_MOVED_TO | IN_CLOSE_WRITE, IN_MOVED_TO) {}
};

}  // namespace nuvelo::testing
