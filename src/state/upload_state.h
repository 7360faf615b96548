#pragma once
// The record of uploaded files, state.json: digest -> FileRecord.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/file_version.h"
#include "base/user_files.h"

namespace nuvelo {

struct FileRecord {
  std::string path;
  std::string status;  // "uploaded" or "failed"
  std::optional<std::string> document_id;
  std::string ts;
  bool operator==(const FileRecord&) const = default;
};

struct UploadState {
  std::map<std::string, FileRecord> files;  // lowercase hex SHA-256 -> record
  bool operator==(const UploadState&) const = default;
};

// Support folder / state.json. Ends the program with "no app data dir" when no home folder exists.
fs::path state_file_path(const UserFiles& app);
// Never fails: anything malformed gives an empty record.
UploadState load_upload_state(const UserFiles& app);
// Byte-exact pretty form (no final line end).
std::string upload_state_text(const UploadState& state);
// Atomic whole-file replace; failures are ignored.
void save_upload_state(const UserFiles& app, const UploadState& state);
// Replaces the digest's record (ts = now) and saves the whole record.
void record_file_state(const UserFiles& app, UploadState& state, const std::string& digest,
                       const std::string& path, const std::string& status,
                       std::optional<std::string> document_id);

// The largest state.json that is read. A record of 20,000 entries with an archive's long paths and document
// ids takes about 5 MiB; this is over ten times as much, or 20,000 entries each with a path of 3,000 bytes. A
// larger file was not written by this program, and reading it whole would cost seconds and its size in
// memory.
inline constexpr std::uint64_t kLargestRecordFile = std::uint64_t{64} << 20;

// The record as the uploader keeps it between documents. state.json is read again only when the file on disk
// is not the one this object last read or wrote (device, inode, size, modification and change times to the
// nanosecond), or when it had changed so shortly before the reading that a second change within the same tick
// of the file system's clock could not be told. After a save the new file's version is known from the file
// itself, so the record just written is not read back; another program's rename over it or write into it
// changes that version (only a write into that very file, of the same size, within the same clock tick as
// the save, would go unseen). So an edit by hand, a restored backup or a damaged file is seen by the next
// document, while a quiet file costs one stat per document instead of a read and parse of the whole record.
// Only a regular file of at most kLargestRecordFile bytes is read, and opening it never waits (a FIFO in its
// place would hold the uploader for good). Anything else there, and a file that cannot be read or is not a
// record, loads empty and is moved aside, to state.json.damaged- followed by the UTC time, before the first
// save over it, so a damaged record can still be repaired by hand; no damaged file is ever overwritten. A
// save that fails is reported once (activity line record_write_error, standard error and a notification to
// the user) until a save succeeds again.
class UploadRecord {
 public:
  // Shows the user a desktop notification (title, body).
  using Notify = std::function<void(std::string title, std::string body)>;

  // `notify` tells the user of a record that cannot be saved; without it only the log and standard error do.
  explicit UploadRecord(const UserFiles& app, Notify notify = {}) : app_(app), notify_(std::move(notify)) {}

  // The record as state.json holds it now (read again when the file changed).
  UploadState& current();
  // record_file_state on the record as last read: the digest's record replaced, ts = now, the whole record
  // saved.
  void record(const std::string& digest, const std::string& path, const std::string& status,
              std::optional<std::string> document_id);
  // A document whose uploaded record was used again: its ts becomes now, so the record lives as long as the
  // document is kept. Saved with the next save or flush, not at once: a start with many kept documents writes
  // the file once, not once per document.
  void refresh(const std::string& digest);
  // Saves the current record whole.
  void save();
  // Saves refreshed times that the file does not hold yet.
  void flush();

 private:
  void load();
  void report_unsaved(const fs::path& path, const std::string& error);

  const UserFiles& app_;
  Notify notify_;
  UploadState state_;
  bool loaded_ = false;
  std::optional<FileVersion> known_;              // the file as last read or written; none: read it next use
  bool damaged_ = false;                          // the last reading found a file that is not a record
  std::map<std::string, std::string> refreshed_;  // digest -> ts not yet saved
  bool unsaved_reported_ = false;                 // the last save failed and was reported
};

}  // namespace nuvelo
