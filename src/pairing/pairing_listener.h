#pragma once
// The loopback endpoint that the service's pairing page sends the browser to with the pairing code:
// http://127.0.0.1:<port>/pair?code=... One code is taken, then the endpoint is gone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace nuvelo {

inline constexpr std::string_view kPairingTimeoutText = "פג הזמן — האישור בדפדפן לא הושלם תוך 5 דקות";
// Error of a wait that the program's exit stopped; nobody is left to read it.
inline constexpr std::string_view kPairingStoppedText = "pairing stopped";
// How long the browser has, from the start of the wait, to deliver the code (on the App's clock).
inline constexpr Duration kPairingWait = std::chrono::seconds(300);
// How long one connection may take to send its request and take its answer (real time). A connection that
// takes longer is dropped, so stray or hostile clients cannot hold on to the endpoint.
inline constexpr std::chrono::milliseconds kPairingConnectionTimeout = std::chrono::seconds(10);

// The most a request's head (request line and headers, up to the empty line) may take; a longer one is not
// judged at all. Browsers send every cookie of 127.0.0.1 to every port of it, so a person who runs local web
// tools sends heads of tens of KB, the cookies in one line; common servers accept 32 to 64 KB in all. Only
// what is checked is kept (kPairingKeptLimit), the rest is read and let go, so the bound costs no memory.
inline constexpr size_t kPairingHeadLimit = 64 * 1024;
// What is kept of a head: the request line, which carries the code, and the headers that are checked (Host,
// Sec-Fetch-Mode, Sec-Fetch-Dest), together. 8 KiB, the line length common servers accept; a browser's are
// far shorter.
inline constexpr size_t kPairingKeptLimit = 8 * 1024;

// Connections kept open at once. When one more arrives, the one that has been silent longest (sent nothing
// since it was accepted) makes way, so idle clients cannot keep the browser out, and descriptors and memory
// stay bounded. One that was accepted but not read yet never makes way: the rest wait in the backlog.
inline constexpr size_t kPairingMaxConnections = 64;

// The two answers, byte for byte.
std::string_view pairing_success_answer();
std::string_view pairing_not_found_answer();

// A listening TCP socket on 127.0.0.1 with a port the system chose. Closed when destroyed.
class PairingListener {
 public:
  PairingListener(PairingListener&& other) noexcept;
  PairingListener& operator=(PairingListener&& other) noexcept;
  PairingListener(const PairingListener&) = delete;
  PairingListener& operator=(const PairingListener&) = delete;
  ~PairingListener();

  uint16_t port() const { return port_; }
  std::chrono::milliseconds connection_timeout() const { return connection_timeout_; }
  void set_connection_timeout(std::chrono::milliseconds timeout) { connection_timeout_ = timeout; }

 private:
  PairingListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  void close();

  int fd_ = -1;
  uint16_t port_ = 0;
  std::chrono::milliseconds connection_timeout_ = kPairingConnectionTimeout;

  friend Result<PairingListener> bind_pairing_listener();
  friend Result<std::string> wait_for_pairing_code(PairingListener listener, const Clock& clock,
                                                   std::stop_token stop);
};

// Binds 127.0.0.1 with a free port. Errors: "loopback bind failed: <system text>", or the bare system text
// when the port cannot be read back.
Result<PairingListener> bind_pairing_listener();

// Serves connections side by side until one delivers a code, which it answers with the success page and
// returns. A code counts only when the request's whole head arrived, within kPairingHeadLimit bytes (and what
// is kept of it within kPairingKeptLimit); every other request, and one cut off or reset before its empty
// line, gets the 404 and the wait goes on. Ends with kPairingTimeoutText after kPairingWait on `clock`, with
// an accept failure's text, or with kPairingStoppedText when `stop` is requested. The listener is closed when
// this returns.
Result<std::string> wait_for_pairing_code(PairingListener listener, const Clock& clock,
                                          std::stop_token stop = {});

// The code from a request's first line ("GET /pair?...code=..."), or none.
std::optional<std::string> parse_pairing_code(std::string_view request);

// False when the request's headers show that it is not the browser loading the page at this listener: a
// fetch, an image, a frame (Sec-Fetch-Mode other than navigate, Sec-Fetch-Dest other than document), or a
// Host other than this listener's address (a foreign name rebound to 127.0.0.1). Requests without these
// headers pass.
bool is_pairing_navigation(std::string_view request, uint16_t port);

}  // namespace nuvelo
