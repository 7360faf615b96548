/*
 * Sends HTTP requests through one libcurl easy handle per client. A mutex makes one transfer run
 * at a time, and the handle keeps its connections between transfers. request() first checks the
 * method, URL and headers, then builds the header list and sets the options. It installs callbacks
 * that share one Transfer record: on_header tracks each header block's status, on_write collects
 * the body under a size cap or hands it on, on_read and on_seek stream an upload, and on_progress
 * polls the stop token. After the transfer, the flags the callbacks set choose the failure kind
 * and its text, with the header values blanked out.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "base/text.h"

namespace nuvelo {
namespace {

// libcurl's global setup runs once per process, before the first handle is made or URL is parsed.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The token characters besides letters and digits. Methods and header names may use only these.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string trim_ows(std::string_view s) {
  const auto is_ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// One line, with the value of every sent header blanked out: libcurl's messages name hosts and ports, and this
// makes sure that they can never carry a key along.
std::string one_line(std::string text, const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (value.size() < 4) continue;
    // Each occurrence is replaced by an ellipsis. The search then goes on from the replaced spot,
    // which now holds the ellipsis, so the next match found is a later one.
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
      text.replace(at, value.size(), "…");
    }
  }
  // Line breaks become spaces so that the message stays on one line, and blanks at both ends are
  // then trimmed.
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return trim_ows(text);
}

HttpFailure failure(HttpFailureKind kind, std::string text) { return HttpFailure{kind, std::move(text)}; }

const char* kind_prefix(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::Connect: return "connection failed";
    case HttpFailureKind::Timeout: return "timed out";
    case HttpFailureKind::Transfer: return "request failed";
    case HttpFailureKind::Build: return "invalid request";
    case HttpFailureKind::Redirect: return "redirect refused";
    case HttpFailureKind::Body: return "request body failed";
    case HttpFailureKind::BodyChanged: return "request body changed";
    case HttpFailureKind::Cancelled: return "request cancelled";
  }
  return "request failed";
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  int block_status = 0;       // status line of the header block being read
  bool head_complete = false;  // the final answer's header block has ended
  // Body bytes handed to libcurl so far; a rewind sets it back to zero.
  std::uint64_t sent = 0;
  // Set by on_read when the body source fails or ends early; it decides between the Body and
  // BodyChanged kinds.
  std::optional<HttpBodyError> body_problem;
  bool sink_refused = false;
  // The answer went past kMaxAnswerBytes; the response body holds its first kMaxAnswerBytes bytes.
  bool too_large = false;
  bool cancelled = false;
  bool head_taken = false;  // ended on purpose once the head was there (status_only)
};

// Whether the header block just ended is the final answer of a request that wants its status alone.
bool ends_with_the_head(const Transfer& t) {
  if (!t.request->status_only || !t.head_complete) return false;
  // With status_only and follow_redirects, a 302 block does not end the transfer, because the
  // answer at the new location is still to come. A 200 block, or a 302 without follow_redirects,
  // ends it here.
  const bool followed = t.request->follow_redirects && t.block_status >= 300 && t.block_status <= 399;
  return !followed;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim answer, a redirect being followed, or the final one.
    const size_t sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      // The three characters after the first space are the status code: "HTTP/1.1 404 Not Found"
      // gives 404. A line with no space, or with no digits there, gives 0.
      const std::string_view digits = line.substr(sp + 1, 3);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), status).ec != std::errc()) status = 0;
    }
    t.block_status = status;
    t.response.status = t.block_status;
    // Each new block replaces the status and drops the headers of an earlier interim or redirect
    // answer, so the response holds only the last block's headers.
    t.response.headers.clear();
    t.head_complete = false;
  } else if (line == "\r\n" || line == "\n") {
    // A 1xx interim block never completes the head; its blank line only ends that block.
    if (t.block_status >= 200) t.head_complete = true;
    if (ends_with_the_head(t)) {
      t.head_taken = true;
      return 0;  // libcurl ends the transfer; the status is all that was asked for
    }
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Any other line without a colon is ignored.
    t.response.headers.emplace_back(trim_ows(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
  }
  return line.size();
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * count);
  // With on_body set, each chunk goes to it and nothing is kept in the response body.
  if (t.request->on_body) {
    if (!t.request->on_body(chunk)) {
      t.sink_refused = true;
      return 0;  // libcurl ends the transfer
    }
  } else {
    // The room left is compared rather than a sum, so nothing can overflow. With 10 bytes of room
    // and a 25-byte chunk, the first 10 bytes are kept and the transfer stops.
    if (chunk.size() > kMaxAnswerBytes - t.response.body.size()) {
      t.response.body.append(chunk.substr(0, kMaxAnswerBytes - t.response.body.size()));
      t.too_large = true;
      return 0;  // libcurl ends the transfer: nothing more of this answer is read
    }
    t.response.body.append(chunk);
  }
  return chunk.size();
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const HttpBodyStream& stream = *t.request->body_stream;
  const std::uint64_t remaining = stream.length - t.sent;
  if (remaining == 0) return 0;
  // The request never goes past what is left of the declared length. With length 100, 80 bytes
  // sent and a 64-byte buffer, 20 bytes are asked for.
  const size_t capacity = static_cast<size_t>(std::min<std::uint64_t>(size * count, remaining));
  auto got = stream.read(buffer, capacity);
  if (!got) {
    t.body_problem = got.error();
    return CURL_READFUNC_ABORT;
  }
  // A zero read before the declared length is reached, or more bytes than were asked for, both
  // abort the transfer as an early end. Either way, libcurl never sends a body that differs from
  // the length it announced.
  if (*got == 0 || *got > capacity) {
    t.body_problem = HttpBodyError("the body ended before its declared length");
    return CURL_READFUNC_ABORT;
  }
  t.sent += *got;
  return *got;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  const HttpBodyStream& stream = *t.request->body_stream;
  // Only a rewind to the very start is accepted, which libcurl asks for when it must send the body
  // again. Without a rewind function, or when the rewind fails, the seek is refused.
  if (offset != 0 || origin != SEEK_SET || !stream.rewind || !stream.rewind()) return CURL_SEEKFUNC_CANTSEEK;
  t.sent = 0;
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // libcurl calls this during the transfer, and a non-zero answer aborts it, so a stop request
  // takes effect at the next call.
  if (t.request->stop.stop_requested()) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

HttpFailureKind kind_of(CURLcode code, bool after_redirect) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
      return HttpFailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailureKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailureKind::Redirect;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // A scheme refused after at least one redirect means the redirect pointed outside the
      // allowed protocols, so it counts as a refused redirect rather than a bad request.
      return after_redirect ? HttpFailureKind::Redirect : HttpFailureKind::Build;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
      return HttpFailureKind::Build;
    default:
      return HttpFailureKind::Transfer;
  }
}

// Checks what libcurl would send unchecked.
std::optional<HttpFailure> check(const HttpRequest& r) {
  // libcurl would put any method text on the request line, so only a non-empty run of token
  // characters is accepted.
  if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), [](char c) { return is_token_char(c); })) {
    return failure(HttpFailureKind::Build, "invalid request: the method is not valid");
  }
  if (auto problem = url_problem(r.url)) return failure(HttpFailureKind::Build, "invalid request: " + *problem);
  if (r.https_only && !ascii_iequals(r.url.substr(0, std::min<size_t>(r.url.size(), 8)), "https://")) {
    return failure(HttpFailureKind::Build, "invalid request: the URL is not https");
  }
  for (const auto& [name, value] : r.headers) {
    if (!is_valid_header_name(name)) return failure(HttpFailureKind::Build, "invalid request: a header name is not valid");
    if (!is_valid_header_value(value)) {
      return failure(HttpFailureKind::Build, "invalid request: a header value holds a control character");
    }
  }
  // A request carries either a body held in memory or a body stream, not both.
  if (r.body && r.body_stream) return failure(HttpFailureKind::Build, "invalid request: two bodies");
  if (r.body_stream && !r.body_stream->read) return failure(HttpFailureKind::Build, "invalid request: no body source");
  return std::nullopt;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return ascii_iequals(h.first, name); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

bool HttpFailure::is_network() const {
  return kind == HttpFailureKind::Connect || kind == HttpFailureKind::Timeout || kind == HttpFailureKind::Transfer;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is the only control character allowed in a value; a CR or LF would otherwise start a new
    // header line.
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::optional<std::string> url_problem(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // Space and every byte below it are refused. Bytes above 0x7F pass this check and are left
        // to libcurl's parser.
        return c <= 0x20 || c == 0x7F;
      })) {
    return "the URL holds a space or a control character";
  }
  // libcurl reads "http:///x" as the host "x"; the authority is checked here before it gets the chance.
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return "the URL has no scheme";
  const std::string_view scheme = url.substr(0, colon);
  if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) return "the URL's scheme is not http or https";
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return "the URL has no host";

  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return "out of memory";
  // The std::string gives libcurl a NUL-terminated copy of the view.
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0); rc != CURLUE_OK) {
    return std::string("the URL does not parse (") + curl_url_strerror(rc) + ")";
  }
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK || part == nullptr || *part == '\0') {
    curl_free(part);
    return "the URL has no host";
  }
  curl_free(part);
  return std::nullopt;
}

struct HttpClient::Impl {
  CURL* handle = nullptr;
  std::chrono::milliseconds timeout;
  std::mutex mutex;
  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(std::chrono::milliseconds timeout) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->handle = curl_easy_init();
  if (!impl->handle) return fail("could not create a transfer handle");
  impl->timeout = timeout;
  return HttpClient(std::move(impl));
}

std::chrono::milliseconds HttpClient::timeout() const { return impl_->timeout; }

HttpResult HttpClient::get(std::string url, HttpHeaders headers) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return request(r);
}

HttpResult HttpClient::post_json(std::string url, std::string json, HttpHeaders headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  if (!has_header(r.headers, "content-type")) r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(json);
  return request(r);
}

HttpResult HttpClient::request(const HttpRequest& r) {
  if (auto problem = check(r)) return std::unexpected(std::move(*problem));
  if (r.stop.stop_requested()) return std::unexpected(failure(HttpFailureKind::Cancelled, "request cancelled"));

  // The mutex is held for the whole transfer, so concurrent calls on one client run one after
  // another.
  std::lock_guard lock(impl_->mutex);
  CURL* h = impl_->handle;
  curl_easy_reset(h);  // keeps the open connections

  Transfer t;
  t.request = &r;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> list;
  const auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    // curl_slist_append answers the new head, or null with the old list left as it was. The old
    // head is released before the new one is adopted, because it is now linked into the chain that
    // begins at `next`.
    if (next) {
      (void)list.release();
      list.reset(next);
    }
    return next != nullptr;
  };
  // After one failed append, the && skips every later append, and the request fails as out of
  // memory.
  bool listed = true;
  for (const auto& [name, value] : r.headers) {
    // "Name;" is libcurl's form for a header with an empty value ("Name:" would remove the header).
    listed = listed && add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No 100-continue round trip, and no form content type that the caller did not ask for.
  if (!has_header(r.headers, "expect")) listed = listed && add("Expect:");
  // An empty "Content-Type:" stops libcurl from adding a form content type that the caller did not
  // ask for.
  if (!has_header(r.headers, "content-type")) listed = listed && add("Content-Type:");
  if (!listed) return std::unexpected(failure(HttpFailureKind::Build, "invalid request: out of memory"));

  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // One protocol list covers the first request and every redirect, so https_only also forbids a
  // redirect to plain http.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, r.https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, r.https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  // At most five redirects are followed. A sixth ends with CURLE_TOO_MANY_REDIRECTS, which kind_of
  // maps to a Redirect failure.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // A timeout set on the request replaces the client's own, and it covers the whole transfer.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.value_or(impl_->timeout).count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // libcurl does not call the progress function unless this is switched on, and on_progress is
  // where stop requests are noticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  const bool has_body = r.body || r.body_stream;
  // GET and HEAD without a body use libcurl's own modes. Every other case is sent as POST, with
  // any other method name put on the request line instead, as for PUT or a GET that carries a
  // body.
  if (r.method == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD" && !has_body) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.body_stream) {
      // The declared length is sent as the body's size, and on_read must supply exactly that many
      // bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body_stream->length));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body ? r.body->size() : 0));
      // An empty string stands in for a missing body, so that libcurl sends a zero-length body
      // rather than calling a read function.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body ? r.body->c_str() : "");
    }
  }

  const CURLcode code = curl_easy_perform(h);
  // The error buffer lives on this call's stack, so the handle stops pointing at it before the
  // function returns.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (code == CURLE_OK) return std::move(t.response);
  // The status alone was asked for: whatever became of the body does not matter.
  if (t.head_taken && !t.cancelled) {
    t.response.body.clear();
    return std::move(t.response);
  }

  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  // The redirect count tells kind_of whether a refused scheme came from a redirect.
  HttpFailureKind kind = kind_of(code, redirects > 0);
  std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  // The flags set by the callbacks take precedence over libcurl's code, since for them that code
  // only says the transfer was aborted. A cancellation is checked first, then a body source
  // problem, a refused sink and an oversized answer.
  if (t.cancelled) {
    kind = HttpFailureKind::Cancelled;
    detail = "stopped";
  } else if (t.body_problem) {
    const bool changed = t.body_problem->kind == HttpBodyError::Kind::Changed;
    kind = changed ? HttpFailureKind::BodyChanged : HttpFailureKind::Body;
    detail = t.body_problem->text;
  } else if (t.sink_refused) {
    kind = HttpFailureKind::Body;
    detail = "the answer's body was refused by its receiver";
  } else if (t.too_large) {
    kind = HttpFailureKind::Transfer;
    detail = "the answer's body is larger than " + std::to_string(kMaxAnswerBytes) + " bytes";
  }
  const std::string text = one_line(std::string(kind_prefix(kind)) + ": " + detail, r.headers);
  // With keep_partial_answer, a timeout or transfer error that comes after the final head still
  // answers the response, with its status, headers and any partial body. The error text is placed
  // in body_error.
  if (r.keep_partial_answer && t.head_complete && (kind == HttpFailureKind::Timeout || kind == HttpFailureKind::Transfer)) {
    t.response.body_error = text;
    return std::move(t.response);
  }
  return std::unexpected(failure(kind, text));
}

}  // namespace nuvelo
