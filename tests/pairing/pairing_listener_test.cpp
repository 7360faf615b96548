#include "pairing/pairing_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "fake_service.h"
#include "headless_browser.h"
#include "pairing/net_client.h"

namespace nuvelo {
namespace {

using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::read_all;
using testing::run_command;
using testing::send_text;

std::string request_line(std::string_view first_line) {
  return std::string(first_line) + "\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
}

TEST(PairingCode, FirstLineTable) {
  const struct {
    std::string request;
    std::optional<std::string> code;
  } cases[] = {
      {"GET /pair?code=abc HTTP/1.1\r\nHost: x\r\nUser-Agent: y\r\n\r\n", "abc"},
      {"GET /pair?state=x&code=a%20b%26c HTTP/1.1\r\n", "a b&c"},  // split at '&' before decoding
      {"GET /pair?code=a+b HTTP/1.1\r\n", "a+b"},                  // '+' is not a space
      {"GET /pair?code=%d7%A9 HTTP/1.1\r\n", "\xD7\xA9"},          // hex digits of either case
      {"GET /pair?code=100%&x HTTP/1.1\r\n", "100%"},              // '%' without two hex digits stays
      {"GET /pair?code=%4 HTTP/1.1\r\n", "%4"},
      {"GET /pair?code=%zz1 HTTP/1.1\r\n", "%zz1"},
      {"GET /pair?code=&code=xyz HTTP/1.1\r\n", "xyz"},  // an empty value is passed over
      {"GET /pair?code= HTTP/1.1\r\n", std::nullopt},
      {"GET /pair?code=%FF&code=xyz HTTP/1.1\r\n", std::nullopt},  // not UTF-8: the scan stops
      {"GET /pair?code=abc", "abc"},                               // no version, no line end
      {"GET /pair?code=abc\r\n", "abc"},
      {"GET /pair?code=abc\r", "abc\r"},  // no LF: the CR is part of the one line
      {"GET /pair?xcode=1&code=2", "2"},
      {"GET /pair?codes=1", std::nullopt},
      {"GET /pair?code=a#frag HTTP/1.1", "a#frag"},
      {"GET /pair?", std::nullopt},
      {"GET /pa", std::nullopt},  // a first read that ends early
      {"GET /pair?code=ab", "ab"},
      {"GET /favicon.ico HTTP/1.1\r\n", std::nullopt},
      {"GET /pair HTTP/1.1\r\n", std::nullopt},
      {"GET /pair/?code=abc HTTP/1.1\r\n", std::nullopt},
      {"POST /pair?code=abc HTTP/1.1\r\n", std::nullopt},
      {"get /pair?code=abc HTTP/1.1\r\n", std::nullopt},
      {"GET  /pair?code=abc HTTP/1.1\r\n", std::nullopt},
      {"GET\t/pair?code=abc HTTP/1.1\r\n", std::nullopt},
      {"\r\nGET /pair?code=abc HTTP/1.1\r\n", std::nullopt},
      {"", std::nullopt},
      {"Host: x\r\nGET /pair?code=abc HTTP/1.1\r\n", std::nullopt},  // only the first line counts
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pairing_code(c.request), c.code) << c.request;
}

TEST(PairingCode, RequestsThatAreNotTheBrowserLoadingThePage) {
  const uint16_t port = 41234;
  const struct {
    std::string headers;
    bool accepted;
  } cases[] = {
      {"", true},  // plain clients send none of these
      {"Host: 127.0.0.1:41234\r\n", true},
      {"Host: localhost:41234\r\n", true},
      {"host:LOCALHOST:41234\r\n", true},
      {"Host: 127.0.0.1:41234\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", true},
      {"sec-fetch-mode:navigate\r\nsec-fetch-dest:  document \r\n", true},
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-User: ?1\r\n", true},
      {"Sec-Fetch-Mode: no-cors\r\n", false},  // <img src=...>
      {"Sec-Fetch-Mode: cors\r\n", false},     // fetch()
      {"Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", false},
      {"Sec-Fetch-Dest: image\r\n", false},
      {"Sec-Fetch-Mode: Navigate\r\n", false},
      {"Host: 127.0.0.1:41235\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: attacker.example:41234\r\n", false},  // a name rebound to 127.0.0.1
      {"Host: 127.0.0.1:41234\r\nHost: attacker.example:41234\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string request = "GET /pair?code=abc HTTP/1.1\r\n" + c.headers + "\r\n";
    EXPECT_EQ(is_pairing_navigation(request, port), c.accepted) << c.headers;
  }
  // Lines after the end of the headers are body, not headers.
  EXPECT_TRUE(is_pairing_navigation("GET /pair?code=abc HTTP/1.1\r\n\r\nSec-Fetch-Mode: cors\r\n", port));
}

TEST(PairingAnswers, AreExactlyAsSent) {
  const auto success = pairing_success_answer();
  const auto split = success.find("\r\n\r\n");
  ASSERT_NE(split, std::string_view::npos);
  EXPECT_EQ(success.substr(0, split + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 392\r\n"
            "Connection: close\r\n\r\n");
  const auto page = success.substr(split + 4);
  EXPECT_EQ(page.size(), 392u);
  EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"he\" dir=\"rtl\"><meta charset=\"utf-8\">"));
  EXPECT_NE(page.find("<h2>החיבור הצליח ✓</h2><p>אפשר לסגור את הלשונית ולחזור לאפליקציית Nuvelo.</p>"),
            std::string_view::npos);
  EXPECT_TRUE(page.ends_with("<script>setTimeout(()=>window.close(),1500)</script></body></html>"));
  EXPECT_EQ(pairing_not_found_answer().size(), 64u);
}

// A wait running on its own thread, as the pairing task runs it.
struct RunningWait {
  explicit RunningWait(PairingListener listener, Clock wait_clock = Clock(),
                       std::chrono::milliseconds connection_timeout = kPairingConnectionTimeout)
      : clock(std::move(wait_clock)), port(listener.port()) {
    listener.set_connection_timeout(connection_timeout);
    result = std::async(std::launch::async, [this, l = std::move(listener)]() mutable {
      return wait_for_pairing_code(std::move(l), clock, stop.get_token());
    });
  }
  ~RunningWait() {
    stop.request_stop();
    if (result.valid()) result.wait();
  }
  // The result as "code X" or "error Y", waiting generously (real time).
  std::string get(std::chrono::seconds within = 30s) {
    if (result.wait_for(within) != std::future_status::ready) return "the wait did not end";
    const auto r = result.get();
    return r ? "code " + *r : "error " + r.error();
  }
  bool ended() { return result.wait_for(0s) == std::future_status::ready; }

  Clock clock;
  uint16_t port;
  std::stop_source stop;
  std::future<Result<std::string>> result;
};

RunningWait start_wait(Clock clock = Clock(),
                       std::chrono::milliseconds connection_timeout = kPairingConnectionTimeout) {
  auto listener = bind_pairing_listener();
  if (!listener) throw std::runtime_error(listener.error());
  return RunningWait(std::move(*listener), std::move(clock), connection_timeout);
}

// One connection: sends the request and reads the answer until the listener closes it.
std::string round_trip(uint16_t port, std::string_view request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "connect failed";
  send_text(fd, request);
  std::string answer = read_all(fd, 20s);
  ::close(fd);
  return answer;
}

bool port_refuses(uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

TEST(PairingListener, BindsLoopbackWithAFreshPortEachTime) {
  auto a = bind_pairing_listener();
  auto b = bind_pairing_listener();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(a->port(), 0);
  EXPECT_NE(a->port(), b->port());
  // Bound to 127.0.0.1 only: the port does not answer on the machine's other addresses.
  const std::string other = run_command("hostname -I 2>/dev/null");
  if (const auto addr = other.substr(0, other.find(' '));
      !addr.empty() && addr.find(':') == std::string::npos) {
    const std::string out = run_command("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://" + addr +
                                        ":" + std::to_string(a->port()) + "/pair?code=x");
    EXPECT_EQ(out, "000") << addr;
  }
  // Dropping a listener without waiting closes its port.
  const uint16_t port = a->port();
  { auto dropped = std::move(*a); }
  EXPECT_TRUE(port_refuses(port));
}

TEST(PairingListener, WrongRequestsGetTheNotFoundAnswerAndTheWaitGoesOn) {
  auto wait = start_wait();
  for (const std::string& request : {
           request_line("GET /favicon.ico HTTP/1.1"),
           request_line("GET /pair HTTP/1.1"),
           request_line("GET /pair?state=1 HTTP/1.1"),
           request_line("GET /pair?code= HTTP/1.1"),
           request_line("GET /pair?code=%FF&code=xyz HTTP/1.1"),
           request_line("POST /pair?code=abc HTTP/1.1"),
           request_line("get /pair?code=abc HTTP/1.1"),
           std::string(
               "GET /pair?code=abc HTTP/1.1\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n\r\n"),
           "GET /pair?code=abc HTTP/1.1\r\nHost: rebound.example:" + std::to_string(wait.port) + "\r\n\r\n",
           std::string("garbage \x01\xFF\r\n\r\n"),
       }) {
    EXPECT_EQ(round_trip(wait.port, request), pairing_not_found_answer()) << request;
  }
  EXPECT_FALSE(wait.ended());
  // As a browser sends it.
  const std::string navigation =
      "GET /pair?state=x&code=a%20b%26c HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(wait.port) +
      "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"
      "Sec-Fetch-User: ?1\r\nSec-Fetch-Dest: document\r\n\r\n";
  EXPECT_EQ(round_trip(wait.port, navigation), pairing_success_answer());
  EXPECT_EQ(wait.get(), "code a b&c");
  // One code, then nothing listens any more: a reload finds the port closed.
  EXPECT_TRUE(port_refuses(wait.port));
}

// The request as chromium sends a top-level navigation to the listener.
std::string browser_request(uint16_t port, std::string_view target, std::string_view extra_headers = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\nUser-Agent: Mozilla/5.0\r\n"
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\n"
         "Sec-Fetch-Dest: document\r\nAccept-Language: he\r\n" +
         std::string(extra_headers) + "\r\n";
}

// The unread and unacknowledged byte counts ("tx:rx" in hexadecimal) of the listener's side of the
// connection whose client end is `fd`, as the kernel lists it; none when it is not listed.
std::optional<std::string> listener_side_queues(int fd, uint16_t listener_port) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  char listener_end[32], client_end[32];
  std::snprintf(listener_end, sizeof listener_end, "0100007F:%04X", listener_port);
  std::snprintf(client_end, sizeof client_end, "0100007F:%04X", ntohs(local.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_end, remote_end, state, queues;
    fields >> slot >> local_end >> remote_end >> state >> queues;
    if (local_end == listener_end && remote_end == client_end) return queues;
  }
  return std::nullopt;
}

// Waits until the listener has read everything sent on `fd` so far: the bytes have left this end (the peer
// acknowledged them) and none lie unread on the listener's end.
bool wait_until_read(int fd, uint16_t listener_port) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    int unacknowledged = -1;
    if (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) {
      const auto queues = listener_side_queues(fd, listener_port);
      if (queues && queues->ends_with(":00000000")) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Sends `parts` one by one, each pushed out at once (no Nagle), the next one only after the listener has read
// the one before: its reads see them one by one, as with a browser whose head is split.
void send_in_segments(int fd, uint16_t listener_port, const std::vector<std::string>& parts) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      ASSERT_TRUE(wait_until_read(fd, listener_port)) << "part " << i - 1 << " was not read";
    }
    send_text(fd, parts[i]);
  }
}

TEST(PairingListener, HeadSplitAcrossSegmentsIsJudgedWhole) {
  const struct {
    const char* name;
    std::vector<std::string> cut_before;  // the head is cut before each of these (first occurrence)
  } cases[] = {
      {"inside the request target", {"de=split"}},
      {"inside a header value", {"igate"}},
      {"between CR and LF", {"\nHost"}},
      {"before the empty line", {"\r\n\r\n"}},
      {"in many places", {"air?", "HTTP", "Sec-Fetch-Mode: nav", "igate", "ument", "\r\n\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wait = start_wait();
    const std::string head = browser_request(wait.port, "/pair?code=split");
    std::vector<std::string> parts;
    size_t from = 0;
    for (const auto& mark : c.cut_before) {
      const size_t at = head.find(mark, from);
      ASSERT_NE(at, std::string::npos) << mark;
      parts.push_back(head.substr(from, at - from));
      from = at;
    }
    parts.push_back(head.substr(from));
    const int fd = connect_loopback(wait.port);
    ASSERT_GE(fd, 0);
    send_in_segments(fd, wait.port, parts);
    EXPECT_EQ(read_all(fd, 20s), pairing_success_answer());
    ::close(fd);
    EXPECT_EQ(wait.get(), "code split");
  }
}

TEST(PairingListener, LongRequestLineDoesNotHideTheHeaders) {
  auto wait = start_wait();
  const std::string port = std::to_string(wait.port);
  const std::string pad = "&pad=" + std::string(5000, 'A');
  for (const std::string& request : {
           // An image on another page of this machine.
           "GET /pair?code=ATTACKER" + pad + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
               "\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n\r\n",
           // A fetch from a page.
           "GET /pair?code=ATTACKER" + pad + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
               "\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n\r\n",
           // A page whose own name was rebound to 127.0.0.1.
           "GET /pair?code=ATTACKER" + pad + " HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n",
       }) {
    EXPECT_EQ(round_trip(wait.port, request), pairing_not_found_answer())
        << request.substr(request.size() - 120);
  }
  EXPECT_FALSE(wait.ended());
  // The same length from the browser itself is fine: the whole code is taken.
  EXPECT_EQ(round_trip(wait.port, browser_request(wait.port, "/pair?code=good" + pad)),
            pairing_success_answer());
  EXPECT_EQ(wait.get(), "code good");
}

TEST(PairingListener, CurlWithARebindingHostAndALongAddressGetsNotFound) {
  auto wait = start_wait();
  const std::string port = std::to_string(wait.port);
  EXPECT_EQ(
      run_command("curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H 'Host: evil.example:" + port +
                  "' 'http://127.0.0.1:" + port + "/pair?code=X&pad=" + std::string(5000, 'A') + "'"),
      "404");
  EXPECT_FALSE(wait.ended());
}

TEST(PairingListener, HeadThatDoesNotEndGivesNoCode) {
  auto wait = start_wait();
  // Cut off: the peer stops sending before the empty line and says so; it gets the 404.
  for (const std::string& sent : {
           std::string("GET /pair?code=abc"),
           std::string("GET /pair?code=abc HTTP/1.1\r\n"),
           "GET /pair?code=abc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(wait.port) + "\r\n",
       }) {
    const int fd = connect_loopback(wait.port);
    ASSERT_GE(fd, 0);
    send_text(fd, sent);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd, 20s), pairing_not_found_answer()) << sent;
    ::close(fd);
  }
  // Reset: the half-sent code is not delivered.
  for (const std::string& sent : {
           std::string("GET /pair?code=abcdef"),
           "GET /pair?code=abcdef HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(wait.port) + "\r\n",
       }) {
    const int fd = connect_loopback(wait.port);
    ASSERT_GE(fd, 0);
    send_text(fd, sent);
    ASSERT_TRUE(wait_until_read(fd, wait.port));
    const linger abort_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(fd);
  }
  EXPECT_FALSE(wait.ended());
  EXPECT_EQ(round_trip(wait.port, browser_request(wait.port, "/pair?code=whole")), pairing_success_answer());
  EXPECT_EQ(wait.get(), "code whole");
}

// A Cookie header as a browser sends it to 127.0.0.1 when the person runs local web tools: every cookie of
// the address goes to every port of it. About 20 KB in one line.
std::string many_cookies() {
  std::string line = "Cookie: ";
  for (int i = 0; i < 40; ++i)
    line += "tool" + std::to_string(i) + "_session=" + std::string(480, 'c') + "; ";
  line.resize(line.size() - 2);
  return line + "\r\n";
}

TEST(PairingListener, BrowserCarryingManyCookiesPairs) {
  const std::string cookies = many_cookies();
  ASSERT_GT(cookies.size(), 19'000u);
  {
    auto wait = start_wait();
    EXPECT_EQ(round_trip(wait.port, browser_request(wait.port, "/pair?code=cookies", cookies)),
              pairing_success_answer());
    EXPECT_EQ(wait.get(), "code cookies");
  }
  {
    // The same head arriving in pieces, cut inside the cookies and inside a checked header after them.
    auto wait = start_wait();
    const std::string head =
        browser_request(wait.port, "/pair?code=pieces", cookies + "Sec-Fetch-Mode: navigate\r\n");
    const size_t cookie_at = head.find("tool20");
    const size_t mode_at = head.rfind("Sec-Fetch-Mode: nav");
    const int fd = connect_loopback(wait.port);
    ASSERT_GE(fd, 0);
    send_in_segments(fd, wait.port,
                     {head.substr(0, cookie_at), head.substr(cookie_at, mode_at + 10 - cookie_at),
                      head.substr(mode_at + 10)});
    EXPECT_EQ(read_all(fd, 20s), pairing_success_answer());
    ::close(fd);
    EXPECT_EQ(wait.get(), "code pieces");
  }
  {
    // Headers after the cookies are still checked.
    auto wait = start_wait();
    EXPECT_EQ(round_trip(wait.port, browser_request(wait.port, "/pair?code=image",
                                                    cookies + "Sec-Fetch-Dest: image\r\n")),
              pairing_not_found_answer());
    EXPECT_FALSE(wait.ended());
  }
}

TEST(PairingListener, HeadIsTakenUpToItsBounds) {
  auto wait = start_wait();
  const std::string shortest = browser_request(wait.port, "/pair?code=k", "Cookie: \r\n");
  const auto with_size = [&](size_t total) {
    return browser_request(wait.port, "/pair?code=k",
                           "Cookie: " + std::string(total - shortest.size(), 'p') + "\r\n");
  };
  const std::string port = std::to_string(wait.port);
  std::string repeated_mode;
  while (repeated_mode.size() <= kPairingKeptLimit) repeated_mode += "Sec-Fetch-Mode: navigate\r\n";
  const struct {
    const char* name;
    std::string request;
  } refused[] = {
      {"one byte over the bound of the whole head", with_size(kPairingHeadLimit + 1)},
      {"a request line longer than what is kept, never ended",
       "GET /pair?code=" + std::string(kPairingKeptLimit, 'k')},
      {"a checked header repeated past what is kept",
       "GET /pair?code=k HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + repeated_mode + "\r\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(round_trip(wait.port, r.request), pairing_not_found_answer());
  }
  EXPECT_FALSE(wait.ended());
  // Exactly the bound, sent in pieces: the whole head is judged, not what one read returned.
  const std::string exact = with_size(kPairingHeadLimit);
  ASSERT_EQ(exact.size(), kPairingHeadLimit);
  const int fd = connect_loopback(wait.port);
  ASSERT_GE(fd, 0);
  send_in_segments(fd, wait.port, {exact.substr(0, 3000), exact.substr(3000)});
  EXPECT_EQ(read_all(fd, 20s), pairing_success_answer());
  ::close(fd);
  EXPECT_EQ(wait.get(), "code k");

  // A code as long as the kept part allows beside the browser's checked headers.
  const std::string long_code(kPairingKeptLimit - 512, 'k');
  auto second = start_wait();
  EXPECT_EQ(round_trip(second.port, browser_request(second.port, "/pair?code=" + long_code, many_cookies())),
            pairing_success_answer());
  EXPECT_EQ(second.get(), "code " + long_code);
}

TEST(PairingListener, SilentConnectionsDoNotHoldUpTheBrowser) {
  // 300 s pass in 5 s, while each silent connection may stay the full 10 s: served one after another, a
  // single one would outlast the wait. More than the listener keeps at once, so the oldest make way.
  auto wait = start_wait(Clock(60.0));
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_loopback(wait.port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  EXPECT_EQ(round_trip(wait.port, browser_request(wait.port, "/pair?code=prompt")), pairing_success_answer());
  EXPECT_EQ(wait.get(), "code prompt");
  for (const int fd : silent) ::close(fd);
}

TEST(PairingListener, ConnectionsThatCloseOrResetDoNotEndTheWait) {
  auto listener = bind_pairing_listener();
  ASSERT_TRUE(listener.has_value());
  const uint16_t port = listener->port();

  // Queued before the wait starts, so they are accepted only after the peer has gone: the read fails and the
  // answer is written to a reset connection (which must not raise SIGPIPE).
  for (const std::string& sent : {request_line("GET /favicon.ico HTTP/1.1"), std::string()}) {
    const int reset_fd = connect_loopback(port);
    ASSERT_GE(reset_fd, 0);
    send_text(reset_fd, sent);
    const linger abort_close{1, 0};
    ::setsockopt(reset_fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(reset_fd);
  }
  const int silent_fd = connect_loopback(port);
  ASSERT_GE(silent_fd, 0);
  ::close(silent_fd);  // closes without sending

  RunningWait wait(std::move(*listener));
  EXPECT_EQ(round_trip(port, request_line("GET /pair?code=after-reset HTTP/1.1")), pairing_success_answer());
  EXPECT_EQ(wait.get(), "code after-reset");
}

// What the listener sent before it closed the connection, or none when it kept it open for `within`.
std::optional<std::string> answer_until_closed(int fd, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  std::string out;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(PairingListener, SlowConnectionsAreDroppedAtTheirLimit) {
  auto wait = start_wait(Clock(), 300ms);
  const int idle = connect_loopback(wait.port);
  const int slow = connect_loopback(wait.port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  send_text(slow, "GET /pair?code=slow HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(wait.port) + "\r\n");
  // The one that sent nothing is closed without a word; the one that sent part of a request gets the 404.
  EXPECT_EQ(answer_until_closed(idle, 20s), "");
  EXPECT_EQ(answer_until_closed(slow, 20s), pairing_not_found_answer());
  ::close(idle);
  ::close(slow);
  EXPECT_FALSE(wait.ended());
  EXPECT_EQ(round_trip(wait.port, request_line("GET /pair?code=next HTTP/1.1")), pairing_success_answer());
  EXPECT_EQ(wait.get(), "code next");
}

TEST(PairingListener, ConnectionSilentLongestMakesWayWhenTheTableIsFull) {
  // Limits far beyond the test, so only making room can close a connection.
  auto wait = start_wait(Clock(), 600s);
  // A connection that has sent part of its head: slow, but it is talking.
  const std::string head = browser_request(wait.port, "/pair?code=talking");
  const int talking = connect_loopback(wait.port);
  ASSERT_GE(talking, 0);
  send_text(talking, head.substr(0, head.size() - 2));
  ASSERT_TRUE(wait_until_read(talking, wait.port));
  // Then one more than the table holds besides it, none of them saying anything.
  std::vector<int> silent;
  for (size_t i = 0; i < kPairingMaxConnections; ++i) {
    const int fd = connect_loopback(wait.port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  EXPECT_EQ(answer_until_closed(silent.front(), 20s), "");
  send_text(talking, "\r\n");
  EXPECT_EQ(read_all(talking, 20s), pairing_success_answer());
  EXPECT_EQ(wait.get(), "code talking");
  ::close(talking);
  for (const int fd : silent) ::close(fd);
}

TEST(PairingListener, FloodAcceptedInOneBatchDoesNotPushOutTheBrowser) {
  // Everything is queued before the wait starts, so its first accept takes the browser's connection in one
  // batch with more than the table holds: the browser's, not read yet, must not be the one that makes way.
  for (const size_t before : {size_t{0}, size_t{40}, 2 * kPairingMaxConnections}) {
    SCOPED_TRACE(before);
    auto listener = bind_pairing_listener();
    ASSERT_TRUE(listener.has_value());
    const uint16_t port = listener->port();
    std::vector<int> flood;
    const auto open_silent = [&](size_t count) {
      for (size_t i = 0; i < count; ++i) {
        const int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        flood.push_back(fd);
      }
    };
    open_silent(before);
    const int browser = connect_loopback(port);
    ASSERT_GE(browser, 0);
    send_text(browser, browser_request(port, "/pair?code=flooded"));
    open_silent(2 * kPairingMaxConnections);

    RunningWait wait(std::move(*listener), Clock(), 600s);
    EXPECT_EQ(read_all(browser, 20s), pairing_success_answer());
    EXPECT_EQ(wait.get(), "code flooded");
    ::close(browser);
    for (const int fd : flood) ::close(fd);
  }
}

TEST(PairingListener, DeadlineEndsTheWaitAndClosesThePort) {
  // 300 s of a clock moved by hand; a connection in hand when the deadline passes is closed too.
  const Clock clock{ManualTime{}};
  auto wait = start_wait(clock);
  const int idle = connect_loopback(wait.port);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(clock.await_waiting(1));
  clock.advance(299s);
  EXPECT_FALSE(wait.ended());
  clock.advance(1s);
  EXPECT_EQ(wait.get(), "error " + std::string(kPairingTimeoutText));
  EXPECT_EQ(read_all(idle, 5s), "");
  ::close(idle);
  EXPECT_TRUE(port_refuses(wait.port));
}

TEST(PairingListener, StopEndsTheWaitAtOnce) {
  auto wait = start_wait();
  // Once it has answered a request, the wait is serving.
  EXPECT_EQ(round_trip(wait.port, request_line("GET /favicon.ico HTTP/1.1")), pairing_not_found_answer());
  wait.stop.request_stop();
  EXPECT_EQ(wait.get(10s), "error " + std::string(kPairingStoppedText));
  EXPECT_TRUE(port_refuses(wait.port));
}

TEST(PairingListener, AcceptFailureEndsTheWaitWithItsText) {
  // In a child process whose descriptor limit leaves no room for the accepted connection.
  auto listener = bind_pairing_listener();
  ASSERT_TRUE(listener.has_value());
  const uint16_t port = listener->port();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    int lowest_free = 0;
    while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
    const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const Clock clock;
    const auto result = wait_for_pairing_code(std::move(*listener), clock);
    const std::string text = result ? "code " + *result : "error " + result.error();
    [[maybe_unused]] auto n = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  { auto parent_copy = std::move(*listener); }
  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  send_text(fd, request_line("GET /pair?code=abc HTTP/1.1"));
  const std::string reported = read_all(pipe_fds[0], 20s);
  ::close(fd);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(reported,
            "error " + std::string(std::strerror(EMFILE)) + " (os error " + std::to_string(EMFILE) + ")");
}

TEST(PairingListener, CurlGetsTheExactAnswers) {
  auto wait = start_wait();
  const std::string base = "curl -s -i --max-time 20 http://127.0.0.1:" + std::to_string(wait.port);
  EXPECT_EQ(run_command(base + "/favicon.ico"), pairing_not_found_answer());
  EXPECT_EQ(run_command(base + "/pair"), pairing_not_found_answer());
  // A request that says it is a sub-resource load, and one addressed to another host name.
  EXPECT_EQ(run_command(base + "/pair?code=abc -H 'Sec-Fetch-Mode: no-cors'"), pairing_not_found_answer());
  EXPECT_EQ(run_command(base + "/pair?code=abc -H 'Host: rebound.example:" + std::to_string(wait.port) + "'"),
            pairing_not_found_answer());
  EXPECT_FALSE(wait.ended());
  EXPECT_EQ(run_command(base + "/pair?code=%D7%A7%D7%95%D7%93-1"), pairing_success_answer());
  EXPECT_EQ(wait.get(), "code קוד-1");
  EXPECT_EQ(run_command(base + "/pair?code=again -o /dev/null -w '%{http_code}'"), "000");
}

TEST(PairingListener, HeadlessChromiumNavigatingToTheAddress) {
  if (run_command("command -v chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  auto wait = start_wait();
  const auto profile =
      std::filesystem::temp_directory_path() / ("pairing-chromium-" + std::to_string(::getpid()));
  const std::string url = "http://127.0.0.1:" + std::to_string(wait.port) + "/pair?code=from-browser";
  const std::string dom = run_command(
      "timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run "
      "--user-data-dir='" +
      profile.string() + "' --dump-dom '" + url + "' 2>/dev/null");
  std::filesystem::remove_all(profile);
  EXPECT_EQ(wait.get(), "code from-browser");
  EXPECT_NE(dom.find("החיבור הצליח ✓"), std::string::npos) << dom;
}

TEST(PairingListener, HeadlessChromiumCarryingManyCookiesForTheAddressPairs) {
  if (run_command("command -v chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  auto wait = start_wait();
  testing::HeadlessBrowser browser;
  // Left by other local web tools: cookies of 127.0.0.1 go to every port of it.
  auto cookies = nlohmann::json::array();
  for (int i = 0; i < 40; ++i)
    cookies.push_back({{"name", "tool" + std::to_string(i) + "_session"},
                       {"value", std::string(480, 'c')},
                       {"url", "http://127.0.0.1/"}});
  browser.send("Storage.setCookies", {{"cookies", cookies}});
  auto tab = browser.open_tab(800, 600);
  tab->add_init_script("window.close = () => {};");  // keeps the success page open to look at
  EXPECT_NO_THROW(tab->navigate("http://127.0.0.1:" + std::to_string(wait.port) + "/pair?code=cookie-jar"));
  ASSERT_EQ(wait.get(), "code cookie-jar");
  EXPECT_EQ(tab->eval("document.querySelector('h2') && document.querySelector('h2').textContent"),
            "החיבור הצליח ✓");
  EXPECT_GT(tab->eval("document.cookie.length").get<int>(), 19'000);
}

// A page elsewhere on this machine loads the listener's address as an image, its address padded so long
// that the headers used to fall outside what the listener read. It must not pair; the user's own navigation
// afterwards does.
TEST(PairingListener, HeadlessChromiumImageFromAnotherPageGetsNoCode) {
  if (run_command("command -v chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  auto wait = start_wait();
  const std::string listener = "http://127.0.0.1:" + std::to_string(wait.port);
  testing::FakeService site;
  site.on("GET", "/attack",
          testing::FakeAnswer{.status = 200,
                              .body = "<!doctype html><img src=\"" + listener +
                                      "/pair?code=ATTACKER&pad=" + std::string(5000, 'A') +
                                      "\" onload=\"window.done='load'\" onerror=\"window.done='error'\">",
                              .headers = {{"content-type", "text/html"}}});
  testing::HeadlessBrowser browser;
  auto tab = browser.open_tab(800, 600);
  tab->navigate(site.base_url() + "/attack");
  ASSERT_TRUE(tab->wait_for("window.done"));
  EXPECT_EQ(tab->eval("window.done"), "error");  // the 404, or nothing at all once paired
  ASSERT_FALSE(wait.ended()) << wait.get();
  tab->navigate(listener + "/pair?code=by-the-user");
  EXPECT_EQ(wait.get(), "code by-the-user");
}

}  // namespace
}  // namespace nuvelo
