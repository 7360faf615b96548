#include "base/http.h"

#include <gtest/gtest.h>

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

TEST(Http, PerRequestTimeoutReplacesTheClients) {
  FakeService service;
  service.on("GET", "/slow", FakeAnswer{.status = 200, .delay = 2s});
  auto client = make_client(30s);
  HttpRequest r;
  r.url = service.base_url() + "/slow";
  r.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = client.request(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpFailureKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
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
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = client.request(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpFailureKind::Cancelled);
  EXPECT_FALSE(result.error().is_network());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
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

}  // namespace
}  // namespace nuvelo
