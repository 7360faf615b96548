#include "pairing/pairing_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace nuvelo {

namespace {

using std::chrono::steady_clock;

constexpr std::string_view kSuccessAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 392\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!doctype html><html lang=\"he\" dir=\"rtl\"><meta charset=\"utf-8\"><title>Nuvelo</title>"
    "<body style=\"font-family:sans-serif;display:grid;place-items:center;height:95vh\">"
    "<div style=\"text-align:center\"><h2>החיבור הצליח ✓</h2>"
    "<p>אפשר לסגור את הלשונית ולחזור לאפליקציית Nuvelo.</p></div>"
    "<script>setTimeout(()=>window.close(),1500)</script></body></html>";

constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

enum class Wake { Ready, ConnectionTimeout, Deadline, Stopped, Failed };

// Waits for a socket under the overall deadline (on the App's clock), an optional per-connection limit (real
// time) and the stop request. A manual clock cannot be polled for: its alarm wakes the poll through an eventfd.
class Waiter {
 public:
  Waiter(const Clock& clock, Instant deadline, int stop_fd)
      : clock_(clock),
        deadline_(deadline),
        stop_fd_(stop_fd),
        alarm_fd_(clock.manual() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {
    if (alarm_fd_.get() < 0) return;
    alarm_.emplace(clock, deadline, [fd = alarm_fd_.get()] {
      const uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
    });
  }

  bool deadline_passed() const { return clock_.now() >= deadline_; }
  // The descriptor that a manual clock's alarm makes readable at the deadline; -1 on a running clock.
  int alarm_fd() const { return alarm_ ? alarm_fd_.get() : -1; }

  Wake wait(int fd, short events, std::optional<steady_clock::time_point> limit) {
    for (;;) {
      const Instant now = clock_.now();
      if (now >= deadline_) return Wake::Deadline;
      std::optional<Duration> left;
      if (!alarm_) left = clock_.real(deadline_ - now);
      if (limit) {
        const auto conn_left = *limit - steady_clock::now();
        if (conn_left <= Duration::zero()) return Wake::ConnectionTimeout;
        left = left ? std::min<Duration>(*left, conn_left) : conn_left;
      }
      int timeout = -1;
      if (left) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 1, INT_MAX));
      }
      pollfd fds[3] = {{fd, events, 0}};
      nfds_t count = 1;
      const nfds_t stop_at = stop_fd_ >= 0 ? count++ : 0;
      if (stop_fd_ >= 0) fds[stop_at] = {stop_fd_, POLLIN, 0};
      const nfds_t alarm_at = alarm_ ? count++ : 0;
      if (alarm_) fds[alarm_at] = {alarm_fd_.get(), POLLIN, 0};
      const int n = ::poll(fds, count, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return Wake::Failed;
      }
      if (stop_fd_ >= 0 && fds[stop_at].revents != 0) return Wake::Stopped;
      if (fds[0].revents != 0) return Wake::Ready;
      // The alarm stays ready once rung: the deadline check above ends the wait.
    }
  }

  int error() const { return error_; }

 private:
  const Clock& clock_;
  Instant deadline_;
  int stop_fd_;
  int error_ = 0;
  UniqueFd alarm_fd_;
  std::optional<Clock::Alarm> alarm_;  // after the descriptor it writes to, so it is cancelled first
};

// Errors that concern one connection that went away before it was accepted, or an interrupted call: the
// listener itself is fine, so the next connection is awaited.
bool accept_error_is_transient(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Writes the whole answer; a peer that is gone or too slow just does not get it (no SIGPIPE either way).
Wake write_answer(Waiter& waiter, int fd, std::string_view answer, steady_clock::time_point limit) {
  while (!answer.empty()) {
    const ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      answer.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Wake::Ready;
    const Wake wake = waiter.wait(fd, POLLOUT, limit);
    if (wake != Wake::Ready) return wake;
  }
  return Wake::Ready;
}

// Whether a connection waits in the listener's backlog, without waiting for one.
bool has_waiting_connection(int listener_fd) {
  pollfd p{listener_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Reads away what the peer has already sent beyond its request, without waiting: closing a socket with
// unread bytes makes the system reset the connection, and the browser could then lose the answer.
void discard_pending(int fd) {
  char scratch[4096];
  for (int i = 0; i < 16; ++i) {
    if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) return;
  }
}

// Whether a header line is kept for judging: the names that is_pairing_navigation looks at.
constexpr std::string_view kCheckedHeaders[] = {"host", "sec-fetch-mode", "sec-fetch-dest"};
constexpr size_t kLongestCheckedHeader = std::ranges::max(kCheckedHeaders, {}, &std::string_view::size).size();

bool is_checked_header(std::string_view name) {
  return std::ranges::any_of(kCheckedHeaders, [&](std::string_view h) { return ascii_iequals(name, h); });
}

// What becomes of the line being received: kept (the request line, a checked header), let go (any other
// header), or not known yet (its name has not ended).
enum class LineFate { Keep, Skip, Undecided };

// One accepted connection: first its request's head is collected, over as many reads as it takes, keeping
// only what is judged; then the not-found answer is written.
struct Connection {
  int fd = -1;
  uint64_t serial = 0;  // accept order: lower is older
  steady_clock::time_point limit;
  bool looked_at = false;  // it was in a poll that returned: what it had sent by then was read
  size_t received = 0;     // bytes of the head so far, at most kPairingHeadLimit; 0: it has said nothing
  std::string kept;        // the request line and the checked headers, with their line ends
  size_t line_start = 0;   // where in `kept` the line being received begins
  LineFate line = LineFate::Keep;
  bool answering = false;  // the request is judged; `unsent` is what is left of the answer
  std::string_view unsent;
};

enum class Received { More, Head, NoHead };

// Takes in one byte of the head. Head: it ended the empty line. NoHead: what is kept would outgrow its bound.
std::optional<Received> take_byte(Connection& c, char byte) {
  if (byte == '\n') {
    std::string_view text = std::string_view(c.kept).substr(c.line_start);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (c.line != LineFate::Skip && text.empty()) {  // a let-go line is never empty: it has a name
      c.kept.push_back('\n');
      return Received::Head;
    }
    if (c.line == LineFate::Keep) {
      c.kept.push_back('\n');
      if (c.kept.size() > kPairingKeptLimit) return Received::NoHead;
    } else {
      c.kept.resize(c.line_start);  // a line without a colon, or one let go: nothing of it is checked
    }
    c.line_start = c.kept.size();
    c.line = LineFate::Undecided;
    return std::nullopt;
  }
  if (c.line == LineFate::Skip) return std::nullopt;
  c.kept.push_back(byte);
  if (c.kept.size() > kPairingKeptLimit) return Received::NoHead;
  if (c.line == LineFate::Undecided) {
    const size_t length = c.kept.size() - c.line_start;
    if (byte == ':') {
      c.line = is_checked_header(std::string_view(c.kept).substr(c.line_start, length - 1)) ? LineFate::Keep
                                                                                            : LineFate::Skip;
    } else if (length > kLongestCheckedHeader) {
      c.line = LineFate::Skip;
    }
    if (c.line == LineFate::Skip) c.kept.resize(c.line_start);
  }
  return std::nullopt;
}

// Reads what the peer has sent so far. Head: the empty line arrived within the bounds. NoHead: it cannot
// arrive any more (a bound is reached, the peer closed its side, or the connection failed).
Received receive(Connection& c) {
  for (;;) {
    if (c.received >= kPairingHeadLimit) return Received::NoHead;
    char buf[4096];
    const size_t room = std::min(sizeof buf, kPairingHeadLimit - c.received);
    const ssize_t n = ::recv(c.fd, buf, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::More;
    if (n <= 0) return Received::NoHead;
    // Lines end at LF, one CR before it belongs to the ending; the head ends with the first empty line.
    for (ssize_t i = 0; i < n; ++i) {
      ++c.received;
      if (const auto done = take_byte(c, buf[i])) return *done;
    }
  }
}

// Writes what it can of the answer now. True when the connection is done with: all written, or the peer
// cannot take it (gone or failed).
bool send_some(Connection& c) {
  while (!c.unsent.empty()) {
    const ssize_t n = ::send(c.fd, c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      c.unsent.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return true;
}

// The open connections; every one still open is closed when the wait returns.
class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() {
    for (auto& c : list_) close(c);
  }

  std::vector<Connection>& list() { return list_; }

  bool full() const { return list_.size() >= kPairingMaxConnections; }

  void add(int fd, steady_clock::time_point limit) {
    list_.push_back(Connection{.fd = fd, .serial = next_serial_++, .limit = limit});
  }

  static void close(Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }

  // Forgets the connections that were closed.
  void sweep() {
    std::erase_if(list_, [](const Connection& c) { return c.fd < 0; });
  }

  // Makes room among the connections that were looked at: the one silent longest (sent nothing since it was
  // accepted) goes. When every one has sent something, the oldest still sending its request goes, or else the
  // oldest being answered; but only once all were looked at, so none goes before its first read. False when
  // none may go yet.
  bool drop_one() {
    const auto rank = [](const Connection& c) { return c.answering ? 2 : c.received > 0 ? 1 : 0; };
    auto victim = list_.end();
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (!it->looked_at) continue;
      if (victim == list_.end() || rank(*it) < rank(*victim) ||
          (rank(*it) == rank(*victim) && it->serial < victim->serial))
        victim = it;
    }
    if (victim == list_.end()) return false;
    const bool all_looked_at = std::ranges::all_of(list_, &Connection::looked_at);
    if (rank(*victim) > 0 && !all_looked_at) return false;
    close(*victim);
    list_.erase(victim);
    return true;
  }

 private:
  std::vector<Connection> list_;
  uint64_t next_serial_ = 0;
};

}  // namespace

std::string_view pairing_success_answer() { return kSuccessAnswer; }
std::string_view pairing_not_found_answer() { return kNotFoundAnswer; }

PairingListener::PairingListener(PairingListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), connection_timeout_(other.connection_timeout_) {}

PairingListener& PairingListener::operator=(PairingListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    connection_timeout_ = other.connection_timeout_;
  }
  return *this;
}

PairingListener::~PairingListener() { close(); }

void PairingListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<PairingListener> bind_pairing_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("loopback bind failed: " + system_error_text(errno));
  PairingListener listener(fd, 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0)
    return fail("loopback bind failed: " + system_error_text(errno));

  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return fail(system_error_text(errno));
  listener.port_ = ntohs(bound.sin_port);
  return listener;
}

Result<std::string> wait_for_pairing_code(PairingListener listener, const Clock& clock,
                                          std::stop_token stop) {
  const Instant deadline = clock.now() + kPairingWait;

  // The stop request wakes the poll through an eventfd; declared before the callback, so it outlives it.
  UniqueFd stop_fd(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop_fd.get() >= 0) {
    on_stop.emplace(stop, [fd = stop_fd.get()] {
      const uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
    });
  }
  if (stop.stop_requested()) return fail(std::string(kPairingStoppedText));

  Waiter waiter(clock, deadline, stop_fd.get());
  const auto ended = [&](Wake wake) -> Result<std::string> {
    if (wake == Wake::Stopped) return fail(std::string(kPairingStoppedText));
    return fail(std::string(kPairingTimeoutText));
  };

  // Connections are served side by side: each one's request is read as its bytes come, however many others
  // are open, and each has its own time limit.
  Connections connections;
  std::vector<pollfd> fds;
  for (;;) {
    const Instant now = clock.now();
    if (now >= deadline) return ended(Wake::Deadline);
    const auto real_now = steady_clock::now();
    // A manual clock's deadline is its alarm's to tell, not a span of real time.
    std::optional<Duration> left;
    if (waiter.alarm_fd() < 0) left = clock.real(deadline - now);
    for (auto& c : connections.list()) {
      if (c.limit <= real_now) {
        // Too slow: what it sent so far is not judged. One that sent part of a request is told so if its
        // socket takes the answer at once.
        if (!c.answering && c.received > 0) {
          c.unsent = kNotFoundAnswer;
          send_some(c);
        }
        Connections::close(c);
      } else {
        left = left ? std::min<Duration>(*left, c.limit - real_now) : c.limit - real_now;
      }
    }
    connections.sweep();

    fds.clear();
    fds.push_back({listener.fd_, POLLIN, 0});
    if (stop_fd.get() >= 0) fds.push_back({stop_fd.get(), POLLIN, 0});
    if (waiter.alarm_fd() >= 0) fds.push_back({waiter.alarm_fd(), POLLIN, 0});  // stays ready once rung
    const size_t first_connection = fds.size();
    for (const auto& c : connections.list())
      fds.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});

    int timeout = -1;
    if (left) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 1, INT_MAX));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (stop_fd.get() >= 0 && fds[1].revents != 0) return ended(Wake::Stopped);

    for (size_t i = 0; i < connections.list().size(); ++i) {
      Connection& c = connections.list()[i];
      c.looked_at = true;
      if (fds[first_connection + i].revents == 0) continue;
      if (!c.answering) {
        const Received received = receive(c);
        if (received == Received::More) continue;
        std::optional<std::string> code;
        if (received == Received::Head) {
          const std::string request = lossy_utf8(c.kept);
          if (is_pairing_navigation(request, listener.port_)) code = parse_pairing_code(request);
        }
        if (code) {
          const Wake written = write_answer(waiter, c.fd, kSuccessAnswer, c.limit);
          if (written == Wake::Deadline || written == Wake::Stopped) return ended(written);
          ::shutdown(c.fd, SHUT_WR);
          discard_pending(c.fd);
          return *code;
        }
        c.answering = true;
        c.unsent = kNotFoundAnswer;
      }
      if (send_some(c)) {
        discard_pending(c.fd);
        Connections::close(c);
      }
    }
    connections.sweep();

    if (fds[0].revents == 0) continue;
    // Takes the connections that are waiting, as far as there is room; the next poll reads them. Those left
    // in the backlog keep the listener ready, so the next poll returns at once and they are taken then.
    for (;;) {
      if (connections.full() && !(has_waiting_connection(listener.fd_) && connections.drop_one())) break;
      const int conn_fd = ::accept4(listener.fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (conn_fd < 0) {
        const int err = errno;
        if (accept_error_is_transient(err)) break;
        return fail(system_error_text(err));
      }
      connections.add(conn_fd, steady_clock::now() + listener.connection_timeout_);
    }
  }
}

std::optional<std::string> parse_pairing_code(std::string_view request) {
  if (request.empty()) return std::nullopt;
  std::string_view line = request;
  if (const auto lf = request.find('\n'); lf != std::string_view::npos) {
    line = request.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  if (!line.starts_with("GET ")) return std::nullopt;
  std::string_view target = line.substr(4);
  target = target.substr(0, target.find(' '));
  constexpr std::string_view kPrefix = "/pair?";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  std::string_view query = target.substr(kPrefix.size());

  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("code=")) {
      std::string value = percent_decode(piece.substr(5));
      if (!is_valid_utf8(value)) return std::nullopt;
      if (!value.empty()) return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool is_pairing_navigation(std::string_view request, uint16_t port) {
  const std::string port_text = ":" + std::to_string(port);
  auto lf = request.find('\n');
  while (lf != std::string_view::npos) {
    request.remove_prefix(lf + 1);
    lf = request.find('\n');
    std::string_view line = request.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // end of the headers
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (ascii_iequals(name, "sec-fetch-mode") && value != "navigate") return false;
    if (ascii_iequals(name, "sec-fetch-dest") && value != "document") return false;
    if (ascii_iequals(name, "host")) {
      if (!value.ends_with(port_text)) return false;
      const std::string_view host = value.substr(0, value.size() - port_text.size());
      if (host != "127.0.0.1" && !ascii_iequals(host, "localhost")) return false;
    }
  }
  return true;
}

}  // namespace nuvelo
