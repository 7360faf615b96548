#pragma once
// The record of uploaded files, state.json: digest -> FileRecord.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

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
void record_file_state(const UserFiles& app, UploadState& state, const std::string& digest, const std::string& path,
                       const std::string& status, std::optional<std::string> document_id);

// What tells one version of a file from another without reading it: a file replaced by a rename has another
// inode, one written in place another size or time stamps. `exists` false: there was no file.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  bool operator==(const FileIdentity& other) const;
};

// The record as the uploader keeps it between documents. state.json is read again only when the file on disk
// is not the one this object last read or wrote (device, inode, size, modification and change times to the
// nanosecond), or when it had changed so shortly before the reading that a second change within the same tick
// of the file system's clock could not be told. After a save the new file's identity is known from the file
// itself, so the record just written is not read back; another program's rename over it or write into it
// changes that identity (only a write into that very file, of the same size, within the same clock tick as
// the save, would go unseen). So an edit by hand, a restored backup or a damaged file is seen by the next
// document, while a quiet file costs one stat per document instead of a read and parse of the whole record.
// A file that could not be read (it loads empty) is moved aside, to state.json.damaged- followed by the UTC
// time, before the first save over it, so a damaged record can still be repaired by hand; no damaged file is
// ever overwritten. A save that fails is reported once (activity line record_write_error, and standard error)
// until a save succeeds again.
class UploadRecord {
 public:
  explicit UploadRecord(const UserFiles& app) : app_(app) {}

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
  UploadState state_;
  bool loaded_ = false;
  std::optional<FileIdentity> known_;             // the file as last read; none: read it at the next use
  bool damaged_ = false;                          // the last reading found a file that is not a record
  std::map<std::string, std::string> refreshed_;  // digest -> ts not yet saved
  bool unsaved_reported_ = false;                 // the last save failed and was reported
};

}  // namespace nuvelo
