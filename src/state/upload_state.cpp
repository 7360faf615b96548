#include "state/upload_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/fatal.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace nuvelo {
namespace {

bool read_string(const JsonValue& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.text;
  return true;
}

bool read_document_id(const JsonValue& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.text;
  return true;
}

std::optional<FileRecord> read_record(const JsonValue& v) {
  FileRecord r;
  if (v.is_array()) {
    if (v.items.size() != 4) return std::nullopt;
    if (!read_string(v.items[0], r.path) || !read_string(v.items[1], r.status) ||
        !read_document_id(v.items[2], r.document_id) || !read_string(v.items[3], r.ts))
      return std::nullopt;
    return r;
  }
  if (!v.is_object()) return std::nullopt;
  if (v.count("path") != 1 || v.count("status") != 1 || v.count("ts") != 1 || v.count("document_id") > 1)
    return std::nullopt;
  if (!read_string(*v.find("path"), r.path) || !read_string(*v.find("status"), r.status) ||
      !read_string(*v.find("ts"), r.ts))
    return std::nullopt;
  if (const JsonValue* id = v.find("document_id"); id && !read_document_id(*id, r.document_id)) return std::nullopt;
  return r;
}

std::optional<UploadState> read_state(const JsonValue& v) {
  const JsonValue* files = nullptr;
  if (v.is_object()) {
    if (v.count("files") != 1) return std::nullopt;
    files = v.find("files");
  } else if (v.is_array()) {
    if (v.items.size() != 1) return std::nullopt;
    files = &v.items[0];
  } else {
    return std::nullopt;
  }
  if (!files->is_object()) return std::nullopt;
  UploadState state;
  for (const auto& [digest, entry] : files->members) {
    auto record = read_record(entry);
    if (!record) return std::nullopt;
    state.files.insert_or_assign(digest, std::move(*record));
  }
  return state;
}

// A file changed this recently may change again within the same tick of the file system's clock (a jiffy at
// most on Linux's local file systems) and keep its size and times: such a reading is not trusted to stand for
// the file, and the next use reads it again.
constexpr auto kSettled = std::chrono::milliseconds(100);

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The identity of the file at `path`: `exists` false when there is none; none when it cannot be told.
std::optional<FileIdentity> identity_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return identity_of(st);
  if (errno == ENOENT || errno == ENOTDIR) return FileIdentity{};
  return std::nullopt;
}

bool settled(const FileIdentity& file) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto age = [&](const timespec& t) {
    return std::chrono::seconds(now.tv_sec - t.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - t.tv_nsec);
  };
  return !file.exists || (age(file.modified) >= kSettled && age(file.changed) >= kSettled);
}

struct Reading {
  UploadState state;
  bool damaged = false;                  // a file is there, but it is not a record
  std::optional<FileIdentity> identity;  // of the file that was read
};

// Reads the record and the identity of the very file read (a rename over it during the read is seen next
// time).
Reading read_state_file(const fs::path& path) {
  Reading reading;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) {
      reading.identity = FileIdentity{};
    } else {
      reading.damaged = true;
      reading.identity = identity_at(path);
    }
    return reading;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) reading.identity = identity_of(st);
  std::string text;
  char buf[65536];
  bool read_failed = false;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_failed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::optional<UploadState> state;
  if (!read_failed && is_valid_utf8(text)) {
    if (const auto value = parse_json_strict(text)) state = read_state(*value);
  }
  if (state)
    reading.state = std::move(*state);
  else
    reading.damaged = true;
  return reading;
}

// Replaces the file whole, making its folder first; true when written.
bool write_state_file(const fs::path& path, const UploadState& state) {
  (void)create_folders(path.parent_path());
  return static_cast<bool>(write_file_atomic(path, upload_state_text(state)));
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& o) const {
  if (exists != o.exists) return false;
  if (!exists) return true;
  return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
         modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
         changed.tv_nsec == o.changed.tv_nsec;
}

fs::path state_file_path(const UserFiles& app) {
  const auto dir = app.support_dir();
  if (!dir) fatal_error("no app data dir");
  return *dir / "state.json";
}

UploadState load_upload_state(const UserFiles& app) { return read_state_file(state_file_path(app)).state; }

std::string upload_state_text(const UploadState& state) {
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

void save_upload_state(const UserFiles& app, const UploadState& state) {
  (void)write_state_file(state_file_path(app), state);
}

void record_file_state(const UserFiles& app, UploadState& state, const std::string& digest, const std::string& path,
                       const std::string& status, std::optional<std::string> document_id) {
  state.files.insert_or_assign(digest,
                               FileRecord{path, status, std::move(document_id), rfc3339_utc(app.clock().utc_now())});
  save_upload_state(app, state);
}

UploadState& UploadRecord::current() {
  if (!known_ || identity_at(state_file_path(app_)) != known_) load();
  return state_;
}

void UploadRecord::load() {
  Reading reading = read_state_file(state_file_path(app_));
  state_ = std::move(reading.state);
  damaged_ = reading.damaged;
  known_ = reading.identity && settled(*reading.identity) ? reading.identity : std::nullopt;
  loaded_ = true;
  // Times refreshed but not saved yet still hold for the records that the file still has.
  std::erase_if(refreshed_, [&](const auto& entry) {
    const auto it = state_.files.find(entry.first);
    if (it == state_.files.end() || it->second.status != "uploaded") return true;
    it->second.ts = entry.second;
    return false;
  });
}

void UploadRecord::record(const std::string& digest, const std::string& path, const std::string& status,
                          std::optional<std::string> document_id) {
  if (!loaded_) load();
  state_.files.insert_or_assign(
      digest, FileRecord{path, status, std::move(document_id), rfc3339_utc(app_.clock().utc_now())});
  save();
}

void UploadRecord::refresh(const std::string& digest) {
  const auto it = state_.files.find(digest);
  if (it == state_.files.end()) return;
  it->second.ts = rfc3339_utc(app_.clock().utc_now());
  refreshed_.insert_or_assign(digest, it->second.ts);
}

void UploadRecord::save() {
  const fs::path path = state_file_path(app_);
  if (damaged_) {
    // One generation: a later damaged file replaces the one kept before.
    fs::path aside = path;
    aside += ".damaged";
    (void)::rename(path.c_str(), aside.c_str());
    damaged_ = false;
  }
  if (write_state_file(path, state_)) refreshed_.clear();
  // After a failed write the file keeps what it held, and the next use reads that again. After a good one
  // too: the new file is as young as a file can be, and an edit within the same tick would look the same.
  known_.reset();
}

void UploadRecord::flush() {
  if (refreshed_.empty()) return;
  current();  // an outside edit since is kept: the refreshed times go onto it
  if (!refreshed_.empty()) save();
}

}  // namespace nuvelo
