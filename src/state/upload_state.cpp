#include "state/upload_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string_view>

#include "activity/activity_log.h"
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
  if (const JsonValue* id = v.find("document_id"); id && !read_document_id(*id, r.document_id))
    return std::nullopt;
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

struct Reading {
  UploadState state;
  bool damaged = false;                // something is there, but not a record that could be read
  std::optional<FileVersion> version;  // of what was read; none: nothing there, or it could not be told
};

// Reads the record, and the version of the very file read (a rename over it during the read is seen next
// time).
Reading read_state_file(const fs::path& path) {
  Reading reading;
  // Never waits: a FIFO or a device in the record's place is found out by the look below, not by a read.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno != ENOENT && errno != ENOTDIR) {
      reading.damaged = true;
      reading.version = file_version(path);
    }
    return reading;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    reading.damaged = true;
    return reading;
  }
  reading.version = file_version(st);
  // Only a regular file of a size this program writes is read at all.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size > kLargestRecordFile) {
    reading.damaged = true;
    return reading;
  }
  // A file that grows past the bound while it is read counts as damaged too.
  const auto text = read_to_end(fd.get(), kLargestRecordFile);
  std::optional<UploadState> state;
  if (text && is_valid_utf8(*text)) {
    if (const auto value = parse_json_strict(*text)) state = read_state(*value);
  }
  if (state)
    reading.state = std::move(*state);
  else
    reading.damaged = true;
  return reading;
}

// Replaces the file whole, making its folder first. Answers the version of the file written, none when it
// cannot be told.
Result<std::optional<FileVersion>> write_state_file(const fs::path& path, const UploadState& state) {
  (void)create_folders(path.parent_path());
  std::optional<FileVersion> version;
  if (auto written = write_file_atomic(path, upload_state_text(state), 0666, false, &version); !written)
    return fail(written.error());
  return version;
}

// Moves the damaged record at `path` aside under a name of its own, never over an earlier one: the time of
// the move, and a number after it when that name is taken. Whatever the save would replace is moved (a file,
// a FIFO, a link), and none of it is read; a folder cannot be replaced by the save, and is left for its
// owner.
void keep_damaged(const fs::path& path, SystemTime now) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  for (int n = 1; n <= 1000; ++n) {
    fs::path aside = path;
    aside += ".damaged-";
    aside += stamp;
    if (n > 1) aside += "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EINVAL) {
      // A file system without the no-replace rename: a new link never replaces one either.
      if (::link(path.c_str(), aside.c_str()) == 0) {
        ::unlink(path.c_str());
        return;
      }
    }
    if (errno != EEXIST) return;
  }
}

constexpr std::string_view kUnsavedTitle = "Nuvelo — שגיאה";

// The file and the error are left-to-right texts inside a right-to-left sentence: each is isolated.
std::string unsaved_body(const std::string& file, const std::string& error) {
  return "לא ניתן לשמור את רשימת המסמכים שהועלו, ולכן מסמכים עלולים לעלות שוב בכל הפעלה. הקובץ: " +
         bidi_isolated(file) + ". השגיאה: " + bidi_isolated(error);
}

}  // namespace

fs::path state_file_path(const UserFiles& app) {
  const auto dir = app.support_dir();
  if (!dir) fatal_error("no app data dir");
  return *dir / "state.json";
}

UploadState load_upload_state(const UserFiles& app) { return read_state_file(state_file_path(app)).state; }

// One pass over the records, in the form of json_text(…, 2) of the record as an object (the same bytes): a
// general JSON value of tens of thousands of members costs far more to build than to write.
std::string upload_state_text(const UploadState& state) {
  if (state.files.empty()) return "{\n  \"files\": {}\n}";
  size_t size = 32;
  for (const auto& [digest, r] : state.files)
    size += digest.size() + r.path.size() + r.status.size() + (r.document_id ? r.document_id->size() : 0) +
            r.ts.size() + 120;
  std::string out;
  out.reserve(size);
  out += "{\n  \"files\": {";
  const char* separator = "\n    ";
  for (const auto& [digest, r] : state.files) {
    out += separator;
    separator = ",\n    ";
    append_json_string(out, digest);
    out += ": {\n      \"path\": ";
    append_json_string(out, r.path);
    out += ",\n      \"status\": ";
    append_json_string(out, r.status);
    out += ",\n      \"document_id\": ";
    if (r.document_id)
      append_json_string(out, *r.document_id);
    else
      out += "null";
    out += ",\n      \"ts\": ";
    append_json_string(out, r.ts);
    out += "\n    }";
  }
  out += "\n  }\n}";
  return out;
}

void save_upload_state(const UserFiles& app, const UploadState& state) {
  (void)write_state_file(state_file_path(app), state);
}

void record_file_state(const UserFiles& app, UploadState& state, const std::string& digest,
                       const std::string& path, const std::string& status,
                       std::optional<std::string> document_id) {
  state.files.insert_or_assign(
      digest, FileRecord{path, status, std::move(document_id), rfc3339_utc(app.clock().utc_now())});
  save_upload_state(app, state);
}

UploadState& UploadRecord::current() {
  const auto on_disk = known_ ? file_version(state_file_path(app_)) : std::nullopt;
  if (!on_disk || !on_disk->same_everything(*known_)) load();
  return state_;
}

void UploadRecord::load() {
  Reading reading = read_state_file(state_file_path(app_));
  state_ = std::move(reading.state);
  damaged_ = reading.damaged;
  // A missing file is not remembered either: trying to open it again costs what a look at it would.
  known_ =
      reading.version && !changed_within(*reading.version, kSettled, true) ? reading.version : std::nullopt;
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
    keep_damaged(path, app_.clock().utc_now());
    damaged_ = false;
  }
  auto written = write_state_file(path, state_);
  if (!written) {
    // The file keeps what it held, and the next use reads that again.
    known_.reset();
    report_unsaved(path, written.error());
    return;
  }
  refreshed_.clear();
  unsaved_reported_ = false;
  // What was just written stands for the file until the file is another: a rename over it, or a write into it
  // that changes its size or times, makes the next use read it again.
  known_ = std::move(*written);
}

void UploadRecord::report_unsaved(const fs::path& path, const std::string& error) {
  if (unsaved_reported_) return;
  unsaved_reported_ = true;
  const std::string file = lossy_utf8(path.native());
  append_activity(app_, "record_write_error", file, {{"error", error}});
  std::fprintf(stderr, "nuvelo-desktop: the upload record cannot be saved to %s: %s\n", file.c_str(),
               error.c_str());
  // Without the record every document goes up again at each start: the user is the one who can fix it.
  if (notify_) notify_(std::string(kUnsavedTitle), unsaved_body(file, error));
}

void UploadRecord::flush() {
  if (refreshed_.empty()) return;
  current();  // an outside edit since is kept: the refreshed times go onto it
  if (!refreshed_.empty()) save();
}

}  // namespace nuvelo
