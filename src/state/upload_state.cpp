#include "state/upload_state.h"

#include <nlohmann/json.hpp>

#include "base/fatal.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/time.h"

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

}  // namespace

fs::path state_file_path(const UserFiles& app) {
  const auto dir = app.support_dir();
  if (!dir) fatal_error("no app data dir");
  return *dir / "state.json";
}

UploadState load_upload_state(const UserFiles& app) {
  const auto text = read_file(state_file_path(app));
  if (!text || !is_valid_utf8(*text)) return {};
  const auto value = parse_json_strict(*text);
  if (!value) return {};
  return read_state(*value).value_or(UploadState{});
}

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
  const fs::path path = state_file_path(app);
  (void)create_folders(path.parent_path());
  (void)write_file_atomic(path, upload_state_text(state));
}

void record_file_state(const UserFiles& app, UploadState& state, const std::string& digest, const std::string& path,
                       const std::string& status, std::optional<std::string> document_id) {
  state.files.insert_or_assign(digest,
                               FileRecord{path, status, std::move(document_id), rfc3339_utc(app.clock().utc_now())});
  save_upload_state(app, state);
}

}  // namespace nuvelo
