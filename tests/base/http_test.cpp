#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "fake_service.h"

namespace nuvelo {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeService;

HttpClient make_client(std::chrono::milliseconds timeout = 10s) {
  auto client = HttpClient::create(timeout);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// A body source over a string, handing out at most `chunk` bytes a call.
HttpBodyStream stream_of(std::shared_ptr<std::string> bytes, std::uint64_t declared, size_t chunk = 7) {
  auto offset = std::make_shared<size_t>(0);
  HttpBodyStream s;
  s.length = declared;
  s.read = [bytes, offset, chunk](char* buf, size_t cap) -> Result<size_t> {
    const size_t n = std::min({cap, chunk, bytes->size() - *offset});
    std::copy_n(bytes->data() + *offset, n, buf);
    *offset += n;
    return n;
  };
  s.rewind = [offset] {
    *offset = 0;
    return true;
  };
  return s;
}

// A server on 127.0.0.1 for answers that the fake service cannot give: it takes one connection, reads the
// request's head and body, and hands the connection to `serve`, which writes whatever answer it likes.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;  // shut down before anyone came
      read_request(fd);
      serve(fd);
      ::close(fd);
    });
  }
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends a waiting accept
    thread_.join();
    ::close(listener_);
  }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Writes all of `bytes`; false once the client has gone.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Waits until the client closes the connection (at most 30 s, so a broken test still ends).
  static void wait_for_close(int fd) {
    char buf[4096];
    for (int i = 0; i < 300; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  static void read_request(int fd) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
    const size_t at = head.find("ontent-Length: ") != std::string::npos ? head.find("ontent-Length: ")
                                                                       : head.find("ontent-length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
    while (length > 0 && ::recv(fd, &c, 1, 0) == 1) --length;
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Http, GetRecordsTheRequestAndReturnsStatusBodyAndHeaders) {
  FakeService service;
  service.on("GET", "/api/v1/health", FakeAnswer{.status = 204, .headers = {{"X-Trace", "abc"}}});
  service.on("GET", "/item", FakeAnswer::json(200, R"({"a":1})"));
  auto client = make_client();

  auto health = client.get(service.base_url() + "/api/v1/health");
  ASSERT_TRUE(health) << health.error().text;
  EXPECT_EQ(health->status, 204);
  EXPECT_EQ(health->header("x-trace"), "abc");

  auto item = client.get(service.base_url() + "/item?x=%2F", {{"authorization", "Bearer k"}});
  ASSERT_TRUE(item) << item.error().text;
  EXPECT_EQ(item->status, 200);
  EXPECT_EQ(item->body, R"({"a":1})");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/item?x=%2F");
  EXPECT_EQ(requests[1].path, "/item");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer k");
  EXPECT_EQ(requests[1].body_size, 0u);
}

TEST(Http, UnscriptedRouteAnswers404) {
  FakeService service;
  auto client = make_client();
  auto r = client.get(service.base_url() + "/nothing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST(Http, PostSendsTheBodyWithoutExpectOrAnUnaskedContentType) {
  FakeService service;
  service.on("POST", "/json", FakeAnswer::json(201, "{}"));
  service.on("POST", "/empty", FakeAnswer{.status = 200});
  auto client = make_client();

  ASSERT_TRUE(client.post_json(service.base_url() + "/json", R"({"deviceName":"מחשב"})"));
  HttpRequest bare;
  bare.method = "POST";
  bare.url = service.base_url() + "/empty";
  bare.headers = {{"authorization", "Bearer k"}};
  ASSERT_TRUE(client.request(bare));

  const auto json = service.requests("POST", "/json").at(0);
  EXPECT_EQ(json.body, R"({"deviceName":"מחשב"})");
  EXPECT_EQ(json.header("content-type"), "application/json");
  EXPECT_EQ(json.header("content-length"), std::to_string(json.body.size()));
  EXPECT_FALSE(json.header("expect"));

  const auto empty = service.requests("POST", "/empty").at(0);
  EXPECT_EQ(empty.body_size, 0u);
  EXPECT_EQ(empty.header("content-length"), "0");
  EXPECT_FALSE(empty.header("content-type"));
  EXPECT_FALSE(empty.header("expect"));
}

TEST(Http, StreamedBodyCarriesExactlyTheDeclaredLength) {
  FakeService service;
  service.on("POST", "/up", FakeAnswer{.status = 200});
  auto client = make_client();
  auto bytes = std::make_shared<std::string>();
  for (int i = 0; i < 100000; ++i) bytes->push_back(static_cast<char>(i * 31));

  HttpRequest r;
  r.method = "POST";
  r.url = service.base_url() + "/up";
  r.headers = {{"content-type", "application/octet-stream"}};
  r.body_stream = stream_of(bytes, bytes->size(), 4096);
  auto whole = client.request(r);
  ASSERT_TRUE(whole) << whole.error().text;
  auto sent = service.requests().at(0);
  EXPECT_EQ(sent.body, *bytes);
  EXPECT_EQ(sent.header("content-length"), std::to_string(bytes->size()));
  EXPECT_FALSE(sent.header("transfer-encoding"));
  EXPECT_FALSE(sent.header("expect"));

  // A source with more bytes than declared: only the declared ones go out.
  r.body_stream = stream_of(bytes, 1000);
  ASSERT_TRUE(client.request(r));
  EXPECT_EQ(service.requests().at(1).body, bytes->substr(0, 1000));

  // A source that ends early fails the request as a body failure, not a network one.
  r.body_stream = stream_of(std::make_shared<std::string>("short"), 1000);
  auto early = client.request(r);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, HttpFailureKind::Body);
  EXPECT_FALSE(early.error().is_network());

  // A source that reports an error: its text, same kind.
  r.body_stream->read = [](char*, size_t) -> Result<size_t> { return fail("Input/output error"); };
  auto broken = client.request(r);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, HttpFailureKind::Body);
  EXPECT_NE(broken.error().text.find("Input/output error"), std::string::npos);
}

TEST(Http, FailureKinds) {
  FakeService service;
  service.on("GET", "/slow", FakeAnswer{.status = 200, .delay = 3s});
  service.on("GET", "/drop", FakeAnswer::dropped());
  const std::string base = service.base_url();
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_local_port());

  const struct {
    const char* what;
    std::string url;
    HttpHeaders headers;
    HttpFailureKind kind;
    bool reaches_service;
  } cases[] = {
      {"connection refused", closed + "/x", {}, HttpFailureKind::Connect, false},
      {"whole-request time-out", base + "/slow", {}, HttpFailureKind::Timeout, true},
      {"connection dropped without an answer", base + "/drop", {}, HttpFailureKind::Transfer, true},
      {"URL without a host", "http:///api/v1/documents", {}, HttpFailureKind::Build, false},
      {"URL with only a port", "http://:8080/api", {}, HttpFailureKind::Build, false},
      {"URL with only user info", "https://user@/api", {}, HttpFailureKind::Build, false},
      {"bare word", "word/api/v1/documents", {}, HttpFailureKind::Build, false},
      {"scheme other than http", "file:///etc/passwd", {}, HttpFailureKind::Build, false},
      {"space in the URL", base + "/a b", {}, HttpFailureKind::Build, false},
      {"header name with a leading space", base + "/x", {{" authorization", "k"}}, HttpFailureKind::Build, false},
      {"empty header name", base + "/x", {{"", "k"}}, HttpFailureKind::Build, false},
      {"header name with a colon", base + "/x", {{"a:b", "k"}}, HttpFailureKind::Build, false},
      {"line feed in a value", base + "/x", {{"authorization", "k\r\nX-Injected: 1"}}, HttpFailureKind::Build, false},
      {"NUL in a value", base + "/x", {{"authorization", std::string("k\0k", 3)}}, HttpFailureKind::Build, false},
  };
  auto client = make_client(300ms);
  for (const auto& c : cases) {
    service.clear_requests();
    HttpRequest r;
    r.url = c.url;
    r.headers = c.headers;
    auto result = client.request(r);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what << ": " << result.error().text;
    EXPECT_EQ(result.error().is_network(), c.kind != HttpFailureKind::Build) << c.what;
    EXPECT_EQ(result.error().text.find('\n'), std::string::npos) << c.what;
    EXPECT_FALSE(result.error().text.empty()) << c.what;
    if (!c.reaches_service) {
      EXPECT_EQ(service.request_count(), 0u) << c.what;
    }
  }
}

TEST(Http, TabAndHighBytesAreAllowedInHeaderValues) {
  FakeService service;
  auto client = make_client();
  auto r = client.get(service.base_url() + "/x", {{"X-Key", "a\tb\xD7\x90"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(service.requests().at(0).header("x-key"), "a\tb\xD7\x90");
}

TEST(Http, ErrorTextNeverHoldsAHeaderValue) {
  auto client = make_client(2s);
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(testing::closed_local_port()) + "/api/v1/documents";
  r.headers = {{"authorization", "Bearer secret-key-value"}, {"x-api-key", "127.0.0.1"}};
  auto result = client.request(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text.find("secret-key-value"), std::string::npos) << result.error().text;
  // Even a value that libcurl's own message would quote (here: the host) is blanked out.
  EXPECT_EQ(result.error().text.find("127.0.0.1"), std::string::npos) << result.error().text;
  EXPECT_TRUE(result.error().text.starts_with("connection failed")) << result.error().text;
}

// A request's own time-out wins over the client's, whether shorter or longer: the service answers between the
// two, so whichever time-out applied shows in the outcome.
TEST(Http, PerRequestTimeoutReplacesTheClients) {
  const struct {
    const char* what;
    std::chrono::milliseconds client, request, answer_after;
    bool answered;
  } cases[] = {
      {"shorter than the client's", 30s, 200ms, 5s, false},
      {"longer than the client's", 200ms, 30s, 1s, true},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.on("GET", "/slow", FakeAnswer{.status = 200, .delay = c.answer_after});
    auto client = make_client(c.client);
    HttpRequest r;
    r.url = service.base_url() + "/slow";
    r.timeout = c.request;
    auto result = client.request(r);
    EXPECT_EQ(result.has_value(), c.answered) << c.what;
    if (!result) {
      EXPECT_EQ(result.error().kind, HttpFailureKind::Timeout) << c.what;
    }
  }
}

// The port stays reserved for the whole program, so no other process under a parallel run can take it and turn
// "connection refused" into an answer.
TEST(Http, ClosedLocalPortRefusesAndCannotBeTaken) {
  const int port = testing::closed_local_port();
  EXPECT_EQ(testing::closed_local_port(), port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));

  const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taker, 0);
  const int on = 1;
  ::setsockopt(taker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as servers do (cpp-httplib does)
  errno = 0;
  EXPECT_NE(::bind(taker, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(taker);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  errno = 0;
  EXPECT_NE(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(client);
}

TEST(Http, BodyThatBreaksOffAfterTheHead) {
  FakeService service;
  service.on("GET", "/half", FakeAnswer{.status = 201, .body = R"({"results":[{"status":"created"}]})",
                                        .drop = FakeAnswer::Drop::InBody});
  auto client = make_client();
  HttpRequest r;
  r.url = service.base_url() + "/half";

  auto strict = client.request(r);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, HttpFailureKind::Transfer);

  r.keep_partial_answer = true;
  auto partial = client.request(r);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->status, 201);
  EXPECT_TRUE(partial->body_error);
}

TEST(Http, RedirectsAreNotFollowedUnlessAsked) {
  FakeService service;
  service.on("GET", "/old", FakeAnswer{.status = 302, .headers = {{"Location", "/new"}}});
  service.on("GET", "/new", FakeAnswer::json(200, "new"));
  auto client = make_client();
  HttpRequest r;
  r.url = service.base_url() + "/old";
  r.headers = {{"authorization", "Bearer k"}};
  auto stay = client.request(r);
  ASSERT_TRUE(stay);
  EXPECT_EQ(stay->status, 302);
  EXPECT_EQ(service.request_count(), 1u);

  r.follow_redirects = true;
  auto follow = client.request(r);
  ASSERT_TRUE(follow);
  EXPECT_EQ(follow->status, 200);
  EXPECT_EQ(follow->body, "new");

  r.https_only = true;
  auto plain = client.request(r);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, HttpFailureKind::Build);
}

TEST(Http, AnswerBodyToASinkAndASinkThatRefuses) {
  FakeService service;
  const std::string big(300000, 'z');
  service.on("GET", "/file", FakeAnswer{.status = 200, .body = big, .headers = {{"content-type", "application/octet-stream"}}});
  auto client = make_client();
  std::string received;
  HttpRequest r;
  r.url = service.base_url() + "/file";
  r.on_body = [&](std::string_view chunk) {
    received.append(chunk);
    return true;
  };
  auto ok = client.request(r);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->body.empty());
  EXPECT_EQ(received, big);

  r.on_body = [](std::string_view) { return false; };
  auto refused = client.request(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpFailureKind::Body);
}

TEST(Http, StopTokenCancelsARunningRequest) {
  FakeService service;
  service.on("GET", "/slow", FakeAnswer{.status = 200, .delay = 20s});
  auto client = make_client(60s);
  std::stop_source stop;
  HttpRequest r;
  r.url = service.base_url() + "/slow";
  r.stop = stop.get_token();
  // Stops once the service holds the request, so that what is cancelled is a request under way.
  std::jthread stopper([&] {
    EXPECT_TRUE(service.wait_for_requests(1));
    stop.request_stop();
  });
  // Not cancelled, it would end with the service's answer.
  auto result = client.request(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpFailureKind::Cancelled);
  EXPECT_FALSE(result.error().is_network());
}

TEST(Http, ClientKeepsWorkingAfterTheServiceDroppedAConnection) {
  FakeService service;
  service.on("GET", "/flaky", std::vector<FakeAnswer>{FakeAnswer::dropped(), FakeAnswer::json(200, "ok")});
  auto client = make_client();
  EXPECT_FALSE(client.get(service.base_url() + "/flaky"));
  auto second = client.get(service.base_url() + "/flaky");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->body, "ok");
}

// A service that streams an answer without end: only the first kMaxAnswerBytes bytes are kept, and the request
// ends there instead of buffering until the time-out (or the memory) runs out.
TEST(Http, AnswerWithoutEndIsCutAtTheLimit) {
  constexpr std::uint64_t kServerGivesUpAt = 256ull << 20;  // only so that a broken client cannot hold the test
  const struct {
    const char* status_line;
    bool keep_partial;
  } cases[] = {{"HTTP/1.1 200 OK", false}, {"HTTP/1.1 422 Unprocessable Content", true}, {"HTTP/1.1 200 OK", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status_line) + (c.keep_partial ? ", partial answer kept" : ""));
    std::atomic<std::uint64_t> sent{0};
    std::string result_text;
    {
      RawServer server([&](int fd) {
        if (!RawServer::send_all(fd, std::string(c.status_line) + "\r\ncontent-type: application/json\r\n\r\n["))
          return;
        const std::string chunk(64 * 1024, '1');
        while (sent < kServerGivesUpAt && RawServer::send_all(fd, chunk)) sent += chunk.size();
      });
      auto client = make_client(10s);
      HttpRequest r;
      r.method = "POST";
      r.url = server.url("/api/v1/desktop/pair");
      r.headers = {{"content-type", "application/json"}};
      r.body = R"({"code":"c"})";
      r.keep_partial_answer = c.keep_partial;
      const auto answer = client.request(r);
      if (c.keep_partial) {
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->status, c.status_line[9] == '4' ? 422 : 200);
        EXPECT_EQ(answer->body.size(), kMaxAnswerBytes);
        EXPECT_EQ(answer->body.substr(0, 3), "[11");
        ASSERT_TRUE(answer->body_error);
        result_text = *answer->body_error;
      } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, HttpFailureKind::Transfer);
        result_text = answer.error().text;
      }
    }
    EXPECT_NE(result_text.find("larger than 1048576 bytes"), std::string::npos) << result_text;
    // The client stopped reading at the limit: what the server got out is the limit plus what the sockets hold.
    EXPECT_LT(sent, kServerGivesUpAt / 4);
  }
}

TEST(Http, AnswerOfExactlyTheLimitIsKeptWhole) {
  FakeService service;
  const std::string body = "\"" + std::string(kMaxAnswerBytes - 2, 'x') + "\"";
  service.on("GET", "/full", FakeAnswer::json(200, body));
  service.on("GET", "/over", FakeAnswer::json(200, body + " "));
  auto client = make_client();
  const auto full = client.get(service.base_url() + "/full");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->body, body);
  const auto over = client.get(service.base_url() + "/over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpFailureKind::Transfer);
}

// A trickle that never ends still ends with the request's time-out, with no more than the limit kept.
TEST(Http, TrickleWithoutEndEndsWithTheTimeout) {
  RawServer server([](int fd) {
    if (!RawServer::send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n")) return;
    for (int i = 0; i < 30'000 && RawServer::send_all(fd, std::string(100, ' ')); ++i) ::usleep(1000);
  });
  auto client = make_client(30s);
  HttpRequest r;
  r.url = server.url();
  r.timeout = 300ms;
  r.keep_partial_answer = true;
  const auto answer = client.request(r);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  ASSERT_TRUE(answer->body_error);
  EXPECT_NE(answer->body_error->find("timed out"), std::string::npos) << *answer->body_error;
  EXPECT_LE(answer->body.size(), kMaxAnswerBytes);
}

// When only the status is asked for, a body that never comes, comes late or breaks off changes nothing.
TEST(Http, StatusOnlyDoesNotWaitForTheBody) {
  {
    RawServer server([](int fd) {
      if (RawServer::send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{")) RawServer::wait_for_close(fd);
    });
    auto client = make_client(30s);
    HttpRequest r;
    r.url = server.url("/api/v1/health");
    r.timeout = 5s;
    r.status_only = true;
    const auto answer = client.request(r);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body.empty());
  }

  FakeService service;
  service.on("GET", "/cut", FakeAnswer{.status = 202, .body = R"({"status":"ok"})", .drop = FakeAnswer::Drop::InBody});
  service.on("GET", "/down", FakeAnswer::json(503, R"({"status":"down"})"));
  service.on("GET", "/ok", FakeAnswer::json(200, R"({"status":"ok"})"));
  auto client = make_client();
  for (const auto& [path, status] : {std::pair{"/cut", 202}, std::pair{"/down", 503}, std::pair{"/ok", 200}}) {
    SCOPED_TRACE(path);
    HttpRequest r;
    r.url = service.base_url() + path;
    r.status_only = true;
    const auto answer = client.request(r);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, status);
    EXPECT_TRUE(answer->body.empty());
  }
  // The client goes on with the next request as usual.
  const auto whole = client.get(service.base_url() + "/ok");
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->body, R"({"status":"ok"})");
}

}  // namespace
}  // namespace nuvelo
