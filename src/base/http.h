#pragma once
// A small HTTP client: one libcurl easy handle per client, a whole-request time-out, bodies from memory or
// streamed with a declared length, answers into memory or a sink, and failures that say what kind they are.
//
// libcurl checks neither header names nor values, so the client does: a request with a header that could split
// into two, a URL without a host or with control characters, or a scheme other than http/https is refused before
// anything is sent. No `Expect: 100-continue`, no default content type, no redirects unless the request asks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nuvelo {

enum class HttpFailureKind {
  Connect,      // no connection: refused, unreachable, name not found, TLS handshake
  Timeout,      // a time-out ran out, the request's own or the system's
  Transfer,     // the request broke on its way after it was built (connection dropped, empty reply, TLS)
  Build,        // the request could not be built; nothing was sent
  Redirect,     // a redirect that the request's policy refuses
  Body,         // the request's own body source failed or ended early, or the answer sink refused the bytes
  BodyChanged,  // the body source found its content changed since the request was made; never sent whole
  Cancelled,    // the request's stop token was triggered
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Transfer;
  // One line that names the kind; it never holds a header, so no key can leak through it.
  std::string text;
  // Connect, Timeout and Transfer: the failures that say the service could not be reached.
  bool is_network() const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The most of an answer's body that is kept in memory (1 MiB): every answer the service gives is a small JSON
// text. An answer whose body goes beyond it ends the transfer at once (kind Transfer), or, with
// `keep_partial_answer`, gives the status with the first kMaxAnswerBytes bytes and `body_error` set. A sink
// (`on_body`) sets its own limit.
inline constexpr size_t kMaxAnswerBytes = 1024 * 1024;

// Why a body source could not go on. A plain error text is a failure of the source (kind Body); Changed says
// that what it reads is no longer what the request was made of (kind BodyChanged).
struct HttpBodyError {
  enum class Kind { Failed, Changed };
  HttpBodyError(std::string text, Kind kind = Kind::Failed) : kind(kind), text(std::move(text)) {}
  Kind kind;
  std::string text;
};
using HttpBodyRead = std::expected<size_t, HttpBodyError>;

// A request body produced while it is sent. Exactly `length` bytes go out: a source that ends early or fails
// fails the request (kind Body, or BodyChanged); bytes beyond `length` are never asked for.
struct HttpBodyStream {
  std::uint64_t length = 0;
  // Fills up to `capacity` bytes of `buffer`; answers how many, 0 only at the end, or an error.
  std::function<HttpBodyRead(char* buffer, size_t capacity)> read;
  // Goes back to the first byte, for a resend on a fresh connection; may be empty (no resend possible).
  std::function<bool()> rewind;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;              // sent as is, with its length
  std::optional<HttpBodyStream> body_stream;    // or streamed
  // Replaces the client's whole-request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Never set this on a request that carries a secret header: a redirect would hand it to another address.
  bool follow_redirects = false;
  // Only https for the request and any redirect it follows.
  bool https_only = false;
  // When the answer's head arrived but its body broke off, answer the status with `body_error` set instead of
  // failing (callers that read the status alone).
  bool keep_partial_answer = false;
  // Only the status matters: the request ends as soon as the final answer's head has arrived, and its body is
  // neither read nor waited for (a body that is late or breaks off changes nothing).
  bool status_only = false;
  // Receives the answer's body instead of memory (downloads); answering false ends the request (kind Body).
  std::function<bool(std::string_view chunk)> on_body;
  std::stop_token stop;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final answer, names as received
  std::string body;     // empty when `on_body` took it
  // Set only with `keep_partial_answer`: why the body is incomplete.
  std::optional<std::string> body_error;

  // The first header of that name (ASCII case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

using HttpResult = std::expected<HttpResponse, HttpFailure>;

class HttpClient {
 public:
  // A client whose requests end after `timeout` as a whole. Fails only when libcurl cannot make a handle.
  static Result<HttpClient> create(std::chrono::milliseconds timeout);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends one request and waits for its answer. Requests on one client run one at a time.
  HttpResult request(const HttpRequest& request);
  HttpResult get(std::string url, HttpHeaders headers = {});
  // POST of a JSON text with "content-type: application/json".
  HttpResult post_json(std::string url, std::string json, HttpHeaders headers = {});

  std::chrono::milliseconds timeout() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// RFC 9110 field name: one or more token characters.
bool is_valid_header_name(std::string_view name);
// No control character other than horizontal tab; bytes of 0x80 and above are allowed.
bool is_valid_header_value(std::string_view value);
// Why `url` cannot be sent (no scheme, a scheme other than http/https, no host, spaces or control characters), or
// nothing when it can.
std::optional<std::string> url_problem(std::string_view url);

}  // namespace nuvelo
