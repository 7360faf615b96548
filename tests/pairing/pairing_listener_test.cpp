#include "pairing/pairing_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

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

TEST(PairingListener, JudgesOnlyWhatTheFirstReadReturned) {
  auto wait = start_wait();
  // The request line arrives in two pieces; the answer comes to the first piece alone.
  const int fd = connect_loopback(wait.port);
  ASSERT_GE(fd, 0);
  send_text(fd, "GET /pa");
  EXPECT_EQ(read_all(fd, 20s), pairing_not_found_answer());
  send_text(fd, "ir?code=late HTTP/1.1\r\n\r\n");  // to a closed connection: ignored
  ::close(fd);
  EXPECT_FALSE(wait.ended());
  // A bare first line without version or line end carries its code.
  EXPECT_EQ(round_trip(wait.port, "GET /pair?code=abc"), pairing_success_answer());
  EXPECT_EQ(wait.get(), "code abc");
}

TEST(PairingListener, OnlyTheFirst4096BytesAreRead) {
  auto wait = start_wait();
  // The request target runs past the buffer: the code is cut at byte 4096.
  const std::string prefix = "GET /pair?code=";
  const std::string value(5000, 'k');
  EXPECT_EQ(round_trip(wait.port, prefix + value + " HTTP/1.1\r\n\r\n"), pairing_success_answer());
  EXPECT_EQ(wait.get(), "code " + std::string(4096 - prefix.size(), 'k'));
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

TEST(PairingListener, SilentConnectionIsDroppedAndTheNextOneServed) {
  auto wait = start_wait(Clock(), 300ms);
  const int idle = connect_loopback(wait.port);
  ASSERT_GE(idle, 0);
  std::this_thread::sleep_for(50ms);  // let the listener take the idle one first
  // Served only once the idle one was dropped, since connections are served one after another.
  EXPECT_EQ(round_trip(wait.port, request_line("GET /pair?code=second HTTP/1.1")), pairing_success_answer());
  EXPECT_EQ(wait.get(), "code second");
  // The idle connection was closed without an answer.
  EXPECT_EQ(read_all(idle, 5s), "");
  ::close(idle);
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
  std::this_thread::sleep_for(50ms);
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

}  // namespace
}  // namespace nuvelo
