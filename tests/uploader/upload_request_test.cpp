/*
 * Tests how upload requests are built. upload_target turns the config, the key and a path into a
 * URL, a key header and a content type. build_upload_request wraps an open descriptor in a body
 * stream with a declared length, and part_header_text gives the part's header lines. The bodies
 * are checked byte for byte against a fake service, against an outside Python parser, across read
 * sizes and a rewind, and against files that change length or content while they are read. Smaller
 * tests cover document_path escaping and classify_upload_status.
 */
#include "uploader/upload_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/digest.h"
#include "fake_service.h"
#include "temp_home.h"
#include "uploader/document_service.h"

namespace nuvelo {
namespace {

using testing::FakeService;
using testing::TempHome;
using testing::write_text;

// A fixed boundary makes the body predictable, so it can be compared with a literal. When none is
// passed, each build draws a fresh one, as a later test checks.
const std::string kBoundary = "00000000000000ff-0123456789abcdef-fedcba9876543210-8000000000000000";

// Only api_base differs from default_settings. The default upload field and key header are kept,
// and the expected bodies rely on them: "files", and authorization with a Bearer prefix.
AppConfig config_for(std::string api_base) {
  AppConfig c = default_settings();
  c.api_base = std::move(api_base);
  return c;
}

// O_CLOEXEC keeps the descriptor out of the python3 child that popen starts. The descriptor is
// handed to build_upload_request, which must close it even when building fails.
int open_file(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// Everything the body stream produces, as the service would receive it.
std::string drain(const HttpRequest& r) {
  std::string out;
  char buf[1000];
  // The loop stops at the declared length, at a zero read or at an error, so a stream that ends
  // early yields a short string that callers compare with length.
  while (out.size() < r.body_stream->length) {
    auto got = r.body_stream->read(buf, sizeof buf);
    // An error such as Changed is dropped here, and the bytes read so far are kept.
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

// Python's email package reads the bodies (content type, body): an opinion on the format that is not ours.
std::vector<nlohmann::json> parse_with_python(const std::vector<std::pair<std::string, std::string>>& bodies,
                                              const fs::path& dir) {
  // NUVELO_SOURCE_DIR is spliced in by adjacent string literals. Each body is written to its own
  // file and passed, after its content type, as a pair of single-quoted arguments.
  std::string command = "python3 '" NUVELO_SOURCE_DIR "/tests/uploader/parse_multipart.py'";
  for (size_t i = 0; i < bodies.size(); ++i) {
    const fs::path file = dir / ("body" + std::to_string(i) + ".bin");
    write_text(file, bodies[i].second);
    command += " '" + bodies[i].first + "' '" + file.string() + "'";
  }
  std::string out;
  // If popen fails, nothing is read and the result is empty, which the caller's size check
  // catches.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns the script's exit status. A nonzero status fails the test and shows the
    // command.
    EXPECT_EQ(::pclose(p), 0) << command;
  }
  std::vector<nlohmann::json> parsed;
  std::istringstream lines(out);
  // Callers rely on one JSON object per line, in the order the bodies were given, so parsed[i]
  // matches bodies[i].
  for (std::string line; std::getline(lines, line);) parsed.push_back(nlohmann::json::parse(line));
  return parsed;
}

// The request goes through a real HttpClient to the fake service, so any headers the client adds
// or drops are checked too.
TEST(UploadRequest, BodyByteForByteAgainstTheService) {
  TempHome home;
  const fs::path doc = home.path() / "Invoice.PDF";
  // The explicit length of 12 keeps the NUL and the 0xFF byte. The char* constructor alone would
  // stop at the NUL.
  write_text(doc, std::string("%PDF-1.7\r\n\0\xFF", 12));
  FakeService service;
  service.on("POST", "/api/v1/documents", testing::FakeAnswer::json(201, "{}"));

  // The trailing slash of the base is dropped when the path is joined, since the target below is
  // exactly /api/v1/documents.
  const UploadTarget target = upload_target(config_for(service.base_url() + "/"), "key-123", doc);
  // 12 is the declared file length. std::nullopt passes no digest to check the sent bytes against.
  auto request = build_upload_request(target, "Invoice.PDF", 12, open_file(doc), std::nullopt, kBoundary);
  ASSERT_TRUE(request) << request.error();
  auto client = HttpClient::create(std::chrono::seconds(10));
  auto answer = client->request(*request);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 201);

  // The part header ends with CRLF and a blank line, and the raw bytes follow untouched. Then come
  // CRLF, the closing delimiter with its two trailing dashes, and a final CRLF.
  const std::string expected =
      "--" + kBoundary + "\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"Invoice.PDF\"\r\n"
      "Content-Type: application/pdf\r\n"
      "\r\n" +
      std::string("%PDF-1.7\r\n\0\xFF", 12) +
      "\r\n--" + kBoundary + "--\r\n";
  const auto sent = service.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/v1/documents");
  EXPECT_EQ(sent.body, expected);
  // The length is declared up front, so the client sends neither chunked transfer encoding nor an
  // Expect header, as the next checks confirm.
  EXPECT_EQ(sent.header("content-length"), std::to_string(expected.size()));
  EXPECT_EQ(sent.header("content-type"), "multipart/form-data; boundary=" + kBoundary);
  // Under the default authorization header, the key gets a Bearer prefix. Under any other header
  // name it goes bare.
  EXPECT_EQ(sent.header("authorization"), "Bearer key-123");
  EXPECT_FALSE(sent.header("expect"));
  EXPECT_FALSE(sent.header("transfer-encoding"));
  // The declared length: the part's header text, the bytes and 150 of framing.
  EXPECT_EQ(expected.size(), part_header_text("files", "Invoice.PDF", "application/pdf").size() + 12 + kMultipartFraming);
}

TEST(UploadRequest, PartHeaderForOddFieldAndFileNames) {
  const struct {
    // A field name with a space, a control or non-ASCII byte, or one of the characters encoded
    // below becomes name*=utf-8'' with those bytes percent-encoded. Any other field name, even an
    // empty one or one that looks like name*=, stays in name="...". File names stay quoted: quote
    // and backslash are escaped, CR and LF are percent-encoded, and other bytes, including %, are
    // left alone.
    std::string field, name, header;
  } cases[] = {
      {"files", "scan.png", "Content-Disposition: form-data; name=\"files\"; filename=\"scan.png\"\r\nContent-Type: T"},
      {"doc_file-1", "a.pdf", "Content-Disposition: form-data; name=\"doc_file-1\"; filename=\"a.pdf\"\r\nContent-Type: T"},
      {"my files", "a.pdf", "Content-Disposition: form-data; name*=utf-8''my%20files; filename=\"a.pdf\"\r\nContent-Type: T"},
      {"קובץ", "a.pdf",
       "Content-Disposition: form-data; name*=utf-8''%D7%A7%D7%95%D7%91%D7%A5; filename=\"a.pdf\"\r\nContent-Type: T"},
      {"a\"#%/<>?`{}b", "a.pdf",
       "Content-Disposition: form-data; name*=utf-8''a%22%23%25%2F%3C%3E%3F%60%7B%7Db; filename=\"a.pdf\"\r\nContent-Type: T"},
      {"f\x7F;=", "a.pdf", "Content-Disposition: form-data; name*=utf-8''f%7F;=; filename=\"a.pdf\"\r\nContent-Type: T"},
      {"name*=utf-8''x", "a.pdf",
       "Content-Disposition: form-data; name=\"name*=utf-8''x\"; filename=\"a.pdf\"\r\nContent-Type: T"},
      {"", "a.pdf", "Content-Disposition: form-data; name=\"\"; filename=\"a.pdf\"\r\nContent-Type: T"},
      {"files", "say \"hi\".pdf",
       "Content-Disposition: form-data; name=\"files\"; filename=\"say \\\"hi\\\".pdf\"\r\nContent-Type: T"},
      {"files", "a\\b.pdf", "Content-Disposition: form-data; name=\"files\"; filename=\"a\\\\b.pdf\"\r\nContent-Type: T"},
      {"files", "חשבונית מס.pdf",
       "Content-Disposition: form-data; name=\"files\"; filename=\"חשבונית מס.pdf\"\r\nContent-Type: T"},
      {"files", "x\r\nContent-Type: text/html\r\n\r\n.pdf",
       "Content-Disposition: form-data; name=\"files\"; filename=\"x%0D%0AContent-Type: text/html%0D%0A%0D%0A.pdf\"\r\n"
       "Content-Type: T"},
      {"files", "100%.pdf", "Content-Disposition: form-data; name=\"files\"; filename=\"100%.pdf\"\r\nContent-Type: T"},
  };
  // "T" is copied as given, and each expected header ends at the content type with no trailing
  // CRLF, because the body adds the blank line itself.
  for (const auto& c : cases) EXPECT_EQ(part_header_text(c.field, c.name, "T"), c.header) << c.field << " " << c.name;
}

TEST(UploadRequest, AnIndependentParserReadsWhatWeMeant) {
  TempHome home;
  // The content holds a NUL, CRLFs, a boundary-like line and 0xFF, so a parser that stops at NUL
  // or scans loosely for delimiters would misread it. The length of 28 keeps the NUL.
  const std::string content = std::string("\0\r\n--not-a-boundary\r\nbinary\xFF", 28);
  const struct {
    // document_name is what the part's filename carries. file_name is the file on disk, and its
    // extension alone picks content_type, as the q.jpeg case shows.
    std::string field, document_name, file_name, parsed_field, parsed_name, content_type;
  } cases[] = {
      {"files", "invoice.pdf", "invoice.pdf", "files", "invoice.pdf", "application/pdf"},
      {"files", "חשבונית.PDF", "חשבונית.PDF", "files", "חשבונית.PDF", "application/pdf"},
      {"files", "say \"hi\" \\ now.jpeg", "q.jpeg", "files", "say \"hi\" \\ now.jpeg", "image/jpeg"},
      {"my files", "scan.TIF", "scan.TIF", "my files", "scan.TIF", "image/tiff"},
      {"שדה", "scan.webp", "scan.webp", "שדה", "scan.webp", "image/webp"},
      {"name*=utf-8''x", "a.heic", "a.heic", "name*=utf-8''x", "a.heic", "image/heic"},
      {"files", "README", "README", "files", "README", "application/octet-stream"},
      // CR and LF cannot start a header of their own: the parser sees one part, still a PDF.
      {"files", "a\r\nContent-Type: text/html\r\n\r\nb.pdf", "a.pdf", "files",
       "a%0D%0AContent-Type: text/html%0D%0A%0D%0Ab.pdf", "application/pdf"},
  };
  // All bodies are gathered first and then parsed in a single python3 run.
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const auto& c : cases) {
    const fs::path doc = home.path() / c.file_name;
    write_text(doc, content);
    const UploadTarget target = [&] {
      // The URL is never contacted here: the bodies are only drained and parsed.
      AppConfig config = config_for("https://service.example");
      config.upload_field = c.field;
      return upload_target(config, "k", doc);
    }();
    EXPECT_EQ(target.content_type, c.content_type) << c.file_name;
    auto request = build_upload_request(target, c.document_name, content.size(), open_file(doc));
    ASSERT_TRUE(request) << request.error();
    // headers.at(1) is taken as the Content-Type header, which gives the parser the boundary.
    bodies.emplace_back(request->headers.at(1).second, drain(*request));
    // A body shorter than its declared length would mean the stream stopped early.
    ASSERT_EQ(bodies.back().second.size(), request->body_stream->length) << c.document_name;
  }
  const auto parsed = parse_with_python(bodies, home.path());
  // One parsed line per body is expected. A failed popen or a crashed script shows up here.
  ASSERT_EQ(parsed.size(), std::size(cases));
  for (size_t i = 0; i < parsed.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(parsed[i]["parts"].size(), 1u) << c.document_name << "\n" << parsed[i].dump();
    const auto& part = parsed[i]["parts"][0];
    EXPECT_EQ(parsed[i]["defects"].size(), 0u) << parsed[i].dump();
    EXPECT_EQ(part["defects"].size(), 0u) << parsed[i].dump();
    EXPECT_EQ(part["name"], c.parsed_field) << parsed[i].dump();
    EXPECT_EQ(part["filename"], c.parsed_name) << parsed[i].dump();
    EXPECT_EQ(part["content_type"], c.content_type) << parsed[i].dump();
    // Exactly two headers, Content-Disposition and Content-Type, means no CR or LF in a name
    // opened a third one.
    EXPECT_EQ(part["headers"].size(), 2u) << parsed[i].dump();
    EXPECT_EQ(part["size"], content.size()) << parsed[i].dump();
    // The parsed payload's size and digest must equal the written content, so no byte was lost or
    // added around the delimiters.
    EXPECT_EQ(part["sha256"], "bf822c162f3fb88fcb0815b007bb6fe71042c36ad7d48b9bdae4dee1ce35e662") << parsed[i].dump();
  }
}

TEST(UploadRequest, ContentTypeByExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/d/a.pdf", "application/pdf"}, {"/d/a.PDF", "application/pdf"},  {"/d/a.png", "image/png"},
      {"/d/a.jpg", "image/jpeg"},      {"/d/a.JpEg", "image/jpeg"},       {"/d/a.tif", "image/tiff"},
      {"/d/a.tiff", "image/tiff"},     {"/d/a.bmp", "image/bmp"},         {"/d/a.webp", "image/webp"},
      {"/d/a.heic", "image/heic"},     {"/d/a.tar.gz", "application/gzip"}, {"/d/a.txt", "text/plain"},
      {"/d/README", "application/octet-stream"}, {"/d/a.", "application/octet-stream"},
      {"/d.pdf/a", "application/octet-stream"},  {"/d/a.nosuchext", "application/octet-stream"},
  };
  // Only the last extension counts, matched without regard to case, so a.tar.gz is gzip. A
  // trailing dot, no extension, an unknown one, or a dot only in a folder name gives
  // application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
}

TEST(UploadRequest, KeyHeaderFormAndUrl) {
  const struct {
    const char* header;
    bool authorization;
  } names[] = {{"authorization", true}, {"Authorization", true}, {"AUTHORIZATION", true}, {"aUtHoRiZaTiOn", true},
               {" authorization", false}, {"authorization ", false}, {"authorisation", false},
               {"x-api-key", false}, {"", false}};
  // Only an exact match, ignoring case, counts. Surrounding spaces are not trimmed and other
  // spellings are not mapped.
  for (const auto& n : names) EXPECT_EQ(is_authorization_header(n.header), n.authorization) << n.header;

  // A run of trailing slashes on api_base collapses, so the path is joined with a single slash.
  AppConfig config = config_for("https://service.example//");
  EXPECT_EQ(upload_target(config, "k1", "/a.pdf").url, "https://service.example/api/v1/documents");
  config.api_base = "https://service.example";
  EXPECT_EQ(upload_target(config, "k1", "/a.pdf").url, "https://service.example/api/v1/documents");
  config.api_key_header = "Authorization";
  EXPECT_EQ(upload_target(config, "k1", "/a.pdf").key_header_value, "Bearer k1");
  config.api_key_header = "X-Api-Key";
  const auto bare = upload_target(config, "k1", "/a.pdf");
  EXPECT_EQ(bare.key_header_name, "X-Api-Key");
  EXPECT_EQ(bare.key_header_value, "k1");
}

// Each case must fail before anything is sent, with an error that starts with "invalid request"
// and never echoes the key. The descriptor it was given must still be closed.
TEST(UploadRequest, BuildFailuresSendNothingAndCloseTheFile) {
  TempHome home;
  const fs::path doc = home.path() / "a.pdf";
  write_text(doc, "x");
  const struct {
    const char* what;
    std::string api_base, header, key;
  } cases[] = {
      {"bare word as api_base", "word", "authorization", "secret-1"},
      {"no host", "https://", "authorization", "secret-1"},
      {"leading space in the header name", "https://s.example", " authorization", "secret-1"},
      {"empty header name", "https://s.example", "", "secret-1"},
      {"line feed inside the key", "https://s.example", "authorization", "secret\nX-Evil: 1"},
      {"DEL inside the key", "https://s.example", "x-api-key", "secret\x7Fk"},
  };
  for (const auto& c : cases) {
    AppConfig config = config_for(c.api_base);
    config.api_key_header = c.header;
    const int fd = open_file(doc);
    auto request = build_upload_request(upload_target(config, c.key, doc), "a.pdf", 1, fd);
    EXPECT_FALSE(request) << c.what;
    if (!request) {
      EXPECT_TRUE(request.error().starts_with("invalid request")) << request.error();
      EXPECT_EQ(request.error().find(c.key), std::string::npos) << request.error();
    }
    // fcntl F_GETFD returns -1 on a closed descriptor, so this shows the failed build closed it.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << c.what << ": the file was left open";
  }
  // Bytes of 0x80 and above and a tab are allowed in the key.
  AppConfig config = config_for("https://s.example");
  EXPECT_TRUE(build_upload_request(upload_target(config, "k\t\xD7\x90", doc), "a.pdf", 1, open_file(doc)));
}

TEST(UploadRequest, EachRequestHasAFreshBoundaryAndTheSameLength) {
  TempHome home;
  const fs::path doc = home.path() / "a.pdf";
  write_text(doc, "hello");
  const UploadTarget target = upload_target(config_for("https://s.example"), "k", doc);
  auto first = build_upload_request(target, "a.pdf", 5, open_file(doc));
  auto second = build_upload_request(target, "a.pdf", 5, open_file(doc));
  ASSERT_TRUE(first && second);
  // A boundary is four groups of 16 lowercase hex digits joined by dashes. Every group has a fixed
  // width, so two different boundaries still give bodies of the same length.
  const std::regex form("multipart/form-data; boundary=[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}");
  EXPECT_TRUE(std::regex_match(first->headers.at(1).second, form)) << first->headers.at(1).second;
  EXPECT_NE(first->headers.at(1).second, second->headers.at(1).second);
  EXPECT_EQ(first->body_stream->length, second->body_stream->length);
  EXPECT_EQ(drain(*first).size(), first->body_stream->length);
}

TEST(UploadRequest, FileThatChangedLengthSendsTheDeclaredBytesOrFails) {
  TempHome home;
  const fs::path doc = home.path() / "a.pdf";
  write_text(doc, "0123456789");
  const UploadTarget target = upload_target(config_for("https://s.example"), "k", doc);

  // Grew since the digest: only the counted bytes go out.
  auto grown = build_upload_request(target, "a.pdf", 4, open_file(doc), std::nullopt, kBoundary);
  ASSERT_TRUE(grown);
  const std::string body = drain(*grown);
  // Only the declared 4 bytes, 0123, sit between the header's blank line and the closing
  // delimiter, though the file holds 10.
  EXPECT_NE(body.find("\r\n\r\n0123\r\n--" + kBoundary + "--\r\n"), std::string::npos);

  // Shrank: the stream reports it rather than send a short body under a longer declared length.
  auto shrunk = build_upload_request(target, "a.pdf", 50, open_file(doc), std::nullopt, kBoundary);
  ASSERT_TRUE(shrunk);
  char buf[4096];
  HttpBodyRead got = 0;
  std::uint64_t total = 0;
  while ((got = shrunk->body_stream->read(buf, sizeof buf)) && *got > 0) total += *got;
  // The loop ends on an error, not a zero read, because the declared 50 bytes cannot be read from
  // a 10-byte file.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpBodyError::Kind::Changed);
  // Some bytes went out before the shortfall was found, but the total stays below the declared
  // length.
  EXPECT_LT(total, shrunk->body_stream->length);
}

// Written to while it is sent: the body breaks off before the file's last bytes, so the service never holds a
// whole request whose bytes differ from the digested ones, whatever the file's metadata says. Left alone, or
// only appended to (a file that never holds still, sent as it was at its digest), the same request goes out
// whole.
TEST(UploadRequest, DocumentWrittenWhileItIsSentNeverGoesOutWhole) {
  TempHome home;
  const fs::path doc = home.path() / "a.pdf";
  // With reads of 1000 bytes, the write fires once the body passes 5000 bytes, so the change at
  // offset 9000 is still ahead of the reader.
  const std::string content(10000, 'a');
  const UploadTarget target = upload_target(config_for("https://s.example"), "k", doc);
  // Writes `bytes` at `offset` through a descriptor of its own, then sets the modification time `shift` away
  // from the one the file had before (zero: set back to it, as `touch -r` or a 2 s clock would leave it).
  const auto write_at = [&](std::string_view bytes, off_t offset, time_t shift) {
    struct stat before {};
    ASSERT_EQ(::stat(doc.c_str(), &before), 0);
    const int w = ::open(doc.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(w, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    // UTIME_OMIT leaves the access time alone. A shift of 0 restores the exact old modification
    // time, so only the bytes themselves can reveal that edit.
    const timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + shift, before.st_mtim.tv_nsec}};
    ASSERT_EQ(::futimens(w, times), 0);
    ::close(w);
  };
  const struct {
    const char* what;
    std::function<void()> write;  // once half of the body has been read
    bool whole;
  } cases[] = {
      {"left alone", [] {}, true},
      // Same length, a byte changed ahead of the reader, as an editor saving in place would.
      {"a byte changed, a clock tick later", [&] { write_at("b", 9000, 1); }, false},
      {"a byte changed, its time set back", [&] { write_at("b", 9000, 0); }, false},
      {"appended to", [&] { write_at("appended", 10000, 1); }, true},
  };
  // Each case rewrites the file and takes a fresh digest, so an earlier case's edit does not carry
  // over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(doc, content);
    const std::string digested = sha256_file(doc)->sha256;
    auto request = build_upload_request(target, "a.pdf", content.size(), open_file(doc), digested, kBoundary);
    ASSERT_TRUE(request);
    std::string body;
    char buf[1000];
    bool written = false;
    auto got = request->body_stream->read(buf, sizeof buf);
    for (; got && *got > 0; got = request->body_stream->read(buf, sizeof buf)) {
      body.append(buf, *got);
      // The write fires once, on the first read that takes the body past 5000 bytes.
      if (!written && body.size() > 5000) {
        written = true;
        c.write();
      }
    }
    if (c.whole) {
      ASSERT_TRUE(got) << got.error().text;
      // In the appended case the extra bytes lie past the declared 10000 and are not read, so the
      // body equals the original.
      EXPECT_EQ(body, "--" + kBoundary + "\r\n" + part_header_text("files", "a.pdf", "application/pdf") +
                          "\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, HttpBodyError::Kind::Changed);
      // The body must stop before even the closing delimiter's share of the declared length.
      EXPECT_LT(body.size(),
                request->body_stream->length - std::string("\r\n--" + kBoundary + "--\r\n").size());
    }
  }
}

TEST(UploadRequest, BodyIsTheSameWhateverPiecesTheClientAsksFor) {
  TempHome home;
  const fs::path doc = home.path() / "a.pdf";
  std::string content;
  // A 26-letter cycle makes any dropped, repeated or reordered piece change the body.
  for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
  write_text(doc, content);
  const std::string expected = "--" + kBoundary + "\r\n" + part_header_text("files", "a.pdf", "application/pdf") +
                               "\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
  // Capacities of 1 and 7 split CRLFs and delimiters across reads. 4096 and 5000 end reads in the
  // middle of the file, and 65536 takes the whole body in one read.
  for (const size_t capacity : {size_t{1}, size_t{7}, size_t{4096}, size_t{5000}, size_t{65536}}) {
    auto request = build_upload_request(upload_target(config_for("https://s.example"), "k", doc), "a.pdf", 10000,
                                        open_file(doc), std::nullopt, kBoundary);
    ASSERT_TRUE(request);
    std::string body;
    std::vector<char> buf(capacity);
    while (true) {
      auto got = request->body_stream->read(buf.data(), buf.size());
      ASSERT_TRUE(got) << got.error().text;
      // A read never returns more than the buffer it was given.
      ASSERT_LE(*got, capacity);
      if (*got == 0) break;
      body.append(buf.data(), *got);
    }
    EXPECT_EQ(body, expected) << capacity;
    // A resend on a fresh connection starts again from the first byte.
    ASSERT_TRUE(request->body_stream->rewind());
    // drain stops at the declared length, so after a rewind it must yield the whole body exactly
    // once.
    EXPECT_EQ(drain(*request), expected) << capacity;
  }
}

TEST(DocumentService, DocumentPathKeepsTheIdInOneSegment) {
  const struct {
    const char* id;
    const char* path;
  } cases[] = {
      {"42", "/api/v1/documents/42"},
      {"doc_A-1.x~", "/api/v1/documents/doc_A-1.x~"},
      {"a/b", "/api/v1/documents/a%2Fb"},
      {"..", "/api/v1/documents/%2E%2E"},
      {".", "/api/v1/documents/%2E"},
      {"../../desktop/disconnect", "/api/v1/documents/..%2F..%2Fdesktop%2Fdisconnect"},
      {"x?y#z", "/api/v1/documents/x%3Fy%23z"},
      {"מסמך 1", "/api/v1/documents/%D7%9E%D7%A1%D7%9E%D7%9A%201"},
  };
  // The id becomes a single path segment. Slash, ?, # and non-ASCII bytes are percent-encoded, and
  // an id that is exactly . or .. is encoded whole so it cannot act as a dot segment. Dots inside
  // longer ids and the other unreserved characters stay as they are.
  for (const auto& c : cases) EXPECT_EQ(document_path(c.id), c.path) << c.id;
}

TEST(DocumentService, UploadStatusClasses) {
  const struct {
    int status;
    UploadStatusClass cls;
  } cases[] = {{200, UploadStatusClass::Accepted}, {201, UploadStatusClass::Accepted}, {204, UploadStatusClass::Accepted},
               {299, UploadStatusClass::Accepted}, {100, UploadStatusClass::Retry},    {302, UploadStatusClass::Retry},
               {429, UploadStatusClass::Retry},    {500, UploadStatusClass::Retry},    {503, UploadStatusClass::Retry},
               {400, UploadStatusClass::Refused},  {401, UploadStatusClass::Refused},  {404, UploadStatusClass::Refused},
               {413, UploadStatusClass::Refused},  {499, UploadStatusClass::Refused}};
  // Any 2xx is accepted. 429 is retried along with 1xx, 3xx and 5xx, and every other 4xx is
  // refused.
  for (const auto& c : cases) EXPECT_EQ(classify_upload_status(c.status), c.cls) << c.status;
}

}  // namespace
}  // namespace nuvelo
