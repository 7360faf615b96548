#pragma once
// The request that carries one document to the service: POST of one multipart/form-data part whose bytes are
// fixed here, streamed from the freshly opened file with an exact declared length.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"
#include "config/app_config.h"

namespace nuvelo {

namespace fs = std::filesystem;

// True for "authorization" in any mix of ASCII capitals, and nothing else (no trimming).
bool is_authorization_header(std::string_view name);

// The first content type listed for the path's extension (the text after the last '.' of the last component,
// any case), or "application/octet-stream".
std::string content_type_for_path(const fs::path& path);

// The pieces of the request that depend only on the settings, the key and the path: worked out once per document.
struct UploadTarget {
  std::string url;               // service base + "/api/v1/documents"
  std::string key_header_name;   // api_key_header as stored
  std::string key_header_value;  // "Bearer <key>" for an authorization header, else the bare key
  std::string content_type;      // of the part
  std::string field_name;        // upload_field
};
UploadTarget upload_target(const AppConfig& config, std::string_view api_key, const fs::path& path);

// Four pseudo-random 64-bit numbers as 16 lower-case hex digits each, joined by '-' (67 characters).
std::string new_boundary();

// The part's header text: the Content-Disposition line with its name and filename parameters, CR LF and the
// Content-Type line (without the blank line that ends the part's headers).
std::string part_header_text(std::string_view field_name, std::string_view document_name, std::string_view content_type);

// Bytes of the body around the part header and the file: "--" boundary CRLF, CRLF CRLF, CRLF "--" boundary "--" CRLF.
inline constexpr std::uint64_t kMultipartFraming = 150;

// The request of one attempt. Takes ownership of `fd` (the freshly opened document), which streams
// `byte_count` bytes in 4,096-byte reads. Fails, before anything is sent, when the URL or the key header
// cannot be sent. With `digested` (the digest of those bytes), the bytes are hashed as they are read, and
// the body fails as changed before its last file byte goes out when they are other bytes: whatever the
// file's metadata says, the service never receives whole a body that is not the digested document. Bytes
// added to the file after the counted ones are not sent.
Result<HttpRequest> build_upload_request(const UploadTarget& target, std::string_view document_name,
                                         std::uint64_t byte_count, int fd,
                                         std::optional<std::string> digested = std::nullopt,
                                         std::string boundary = new_boundary());

}  // namespace nuvelo
