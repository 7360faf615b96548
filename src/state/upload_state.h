#pragma once
// The record of uploaded files, state.json: digest -> FileRecord.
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

}  // namespace nuvelo
