/*
 * Builds the POST that uploads one document as a single multipart/form-data part. upload_target
 * fixes the URL, key header and content type from the settings; build_upload_request wraps the
 * head text, the open file and the closing boundary in a MultipartSource, whose read and rewind
 * become the request's body stream. The body's length is declared up front, so the file is read
 * only up to byte_count, and with a digest the bytes are hashed as they stream.
 */
#include "uploader/upload_request.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include "base/digest.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "runtime/service_paths.h"

namespace nuvelo {
namespace {

struct ContentTypeRow {
  std::string_view extension;
  std::string_view content_type;
};

constexpr ContentTypeRow kContentTypes[] = {
#include "uploader/content_type_table.inc"
};

// content_type_for_path searches this table with lower_bound, so it must stay sorted by extension;
// where an extension repeats, the first row listed wins.
static_assert(std::ranges::is_sorted(kContentTypes, {}, &ContentTypeRow::extension));

// Characters that keep a field name out of the plain quoted form.
bool needs_extended_name(unsigned char c) {
  // Control bytes, DEL, any non-ASCII byte and these punctuation marks send the field name into
  // the percent-encoded name* form.
  return c < 0x20 || c == 0x7F || c >= 0x80 || std::string_view(" \"#%/<>?`{}").find(static_cast<char>(c)) != std::string_view::npos;
}

// Space, 0x20, becomes "%20".
std::string hex_byte(unsigned char c) { return {'%', kHexDigitsUpper[c >> 4], kHexDigitsUpper[c & 0xF]}; }

std::unexpected<HttpBodyError> failed(std::string text) {
  return std::unexpected(HttpBodyError(std::move(text)));
}

std::unexpected<HttpBodyError> changed(std::string text) {
  // The Changed kind keeps a document altered mid-send apart from an ordinary failed read.
  return std::unexpected(HttpBodyError(std::move(text), HttpBodyError::Kind::Changed));
}

// The document's bytes between the part's head and the closing boundary, read from the file as they are sent.
class MultipartSource {
 public:
  MultipartSource(UniqueFd fd, std::string head, std::uint64_t byte_count, std::string tail,
                  std::optional<std::string> digested, std::optional<Sha256> hasher)
      : fd_(std::move(fd)),
        head_(std::move(head)),
        tail_(std::move(tail)),
        byte_count_(byte_count),
        digested_(std::move(digested)),
        hasher_(std::move(hasher)) {}

  HttpBodyRead read(char* buffer, size_t capacity) {
    // offset_ counts bytes of the whole body, and a call returns from one zone only (head, file or
    // tail), so the head is never joined to file bytes in one buffer.
    if (offset_ < head_.size()) return copy(head_, offset_, buffer, capacity);
    const std::uint64_t file_end = head_.size() + byte_count_;
    if (offset_ < file_end) {
      // The file is read 4,096 bytes at a time; as many chunks as fit go out in one piece.
      size_t filled = 0;
      while (filled < capacity && offset_ < file_end) {
        // With a 100-byte head, 10,000 file bytes and a 16,384-byte buffer, the call after the
        // head reads 4,096, 4,096 and 1,808 bytes and returns 10,000.
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>({capacity - filled, kChunk, file_end - offset_}));
        const ssize_t got = ::read(fd_.get(), buffer + filled, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed("reading the document: " + system_error_text(errno));
        // End of file before byte_count bytes: the file lost bytes since it was counted.
        if (got == 0) return changed("the document got shorter while it was sent");
        if (hasher_) hasher_->update(std::string_view(buffer + filled, static_cast<size_t>(got)));
        offset_ += static_cast<std::uint64_t>(got);
        filled += static_cast<size_t>(got);
      }
      // Every counted byte is read now, none of the last ones handed over yet: other bytes than the digested
      // ones show here, however the file was written.
      if (offset_ == file_end && digested_ && hasher_->finish() != *digested_) {
        return changed("the document changed while it was sent");
      }
      return filled;
    }
    // Once the tail is used up copy returns 0, which ends the body.
    return copy(tail_, offset_ - file_end, buffer, capacity);
  }

  bool rewind() {
    // A resend starts over from the head; the hasher restarts too, or the second pass would be
    // hashed on top of the first.
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return false;
    offset_ = 0;
    if (hasher_) hasher_->restart();
    return true;
  }

 private:
  static constexpr std::uint64_t kChunk = 4096;

  size_t copy(const std::string& text, std::uint64_t from, char* buffer, size_t capacity) {
    const size_t n = std::min<size_t>(capacity, text.size() - static_cast<size_t>(from));
    std::memcpy(buffer, text.data() + from, n);
    offset_ += n;
    return n;
  }

  UniqueFd fd_;
  std::string head_;
  std::string tail_;
  std::uint64_t byte_count_;
  std::optional<std::string> digested_;
  std::optional<Sha256> hasher_;
  std::uint64_t offset_ = 0;
};

}  // namespace

bool is_authorization_header(std::string_view name) {
  constexpr std::string_view kName = "authorization";
  return ascii_iequals(name, kName);
}

std::string content_type_for_path(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  ext = ascii_lower(ext);
  // "Scan.PDF" looks up "pdf", "a.tar.gz" looks up only "gz", and a name without a dot gets
  // octet-stream.
  const auto it = std::ranges::lower_bound(kContentTypes, std::string_view(ext), {}, &ContentTypeRow::extension);
  if (it == std::end(kContentTypes) || it->extension != ext) return "application/octet-stream";
  return std::string(it->content_type);
}

UploadTarget upload_target(const AppConfig& config, std::string_view api_key, const fs::path& path) {
  UploadTarget t;
  t.url = service_base(config) + std::string(kDocumentsPath);
  t.key_header_name = config.api_key_header;
  t.key_header_value =
      is_authorization_header(config.api_key_header) ? bearer(api_key) : std::string(api_key);
  t.content_type = content_type_for_path(path);
  t.field_name = config.upload_field;
  return t;
}

std::string new_boundary() {
  // One generator per thread, seeded once, so calls from different threads share no state.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(random()));
    if (i) out += '-';
    out += buf;
  }
  return out;
}

std::string part_header_text(std::string_view field_name, std::string_view document_name,
                             std::string_view content_type) {
  std::string out = "Content-Disposition: form-data; ";
  // A field name with any flagged byte is written as name*=utf-8'' with those bytes
  // percent-encoded, so "my file" becomes my%20file; otherwise it goes in plain quotes.
  if (std::ranges::any_of(field_name, [](char c) { return needs_extended_name(static_cast<unsigned char>(c)); })) {
    out += "name*=utf-8''";
    for (const char ch : field_name) {
      const auto c = static_cast<unsigned char>(ch);
      out += needs_extended_name(c) ? hex_byte(c) : std::string(1, ch);
    }
  } else {
    out += "name=\"";
    out += field_name;
    out += '"';
  }
  out += "; filename=\"";
  for (const char c : document_name) {
    // CR and LF would end the header line even behind a backslash, so they are percent-written instead.
    if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else {
      // Backslash and quote are escaped so the quoted filename cannot end early: a"b is written
      // a\"b.
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
  }
  out += "\"\r\nContent-Type: ";
  out += content_type;
  return out;
}

Result<HttpRequest> build_upload_request(const UploadTarget& target, std::string_view document_name,
                                         std::uint64_t byte_count, int fd,
                                         std::optional<std::string> digested, std::string boundary) {
  // Owning the descriptor first means every early return below closes it.
  UniqueFd file(fd);
  if (auto problem = url_problem(target.url)) return fail("invalid request: " + *problem);
  if (!is_valid_header_name(target.key_header_name)) return fail("invalid request: the key header's name is not valid");
  if (!is_valid_header_value(target.key_header_value)) {
    return fail("invalid request: the key holds a control character");
  }

  const std::string part_header = part_header_text(target.field_name, document_name, target.content_type);
  std::string head = "--" + boundary + "\r\n" + part_header + "\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  // With the 67-character boundary the framing is 71 + 4 bytes before the file and 75 after, 150
  // in all beside the part header.
  const std::uint64_t length = head.size() + byte_count + tail.size();
  std::optional<Sha256> hasher;
  if (digested) {
    auto made = Sha256::create();
    if (!made) return fail(made.error());
    hasher = std::move(*made);
  }
  // Both callbacks hold the shared source, so it and the open file live as long as either callback
  // does.
  auto source = std::make_shared<MultipartSource>(std::move(file), std::move(head), byte_count,
                                                  std::move(tail), std::move(digested), std::move(hasher));

  HttpRequest r;
  r.method = "POST";
  r.url = target.url;
  r.headers = {{target.key_header_name, target.key_header_value},
               {"content-type", "multipart/form-data; boundary=" + boundary}};
  r.keep_partial_answer = true;  // a body that breaks off still leaves the status to decide by
  r.body_stream = HttpBodyStream{
      .length = length,
      .read = [source](char* buffer, size_t capacity) { return source->read(buffer, capacity); },
      .rewind = [source] { return source->rewind(); },
  };
  return r;
}

}  // namespace nuvelo
