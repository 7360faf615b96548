#pragma once
// Our small crash-report client: one JSON event per unrecoverable start-up failure, sent to the build's
// endpoint; off when the build has none. Events carry the release and the failure's message only: no settings,
// no key, no addresses with tokens.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/app.h"

namespace nuvelo {

// "nuvelo-desktop@0.4.3": made once, the same text for the life of the process.
const std::string& init_release_name();

// An endpoint "https://<public key>@<host>/<project id>" read into where events go.
struct CrashEndpoint {
  std::string store_url;  // "<scheme>://<host>/api/<project id>/store/"
  std::string public_key;
};
Result<CrashEndpoint> parse_crash_endpoint(std::string_view dsn);

class CrashReporter {
 public:
  // Off when `dsn` is empty; an error when it is set but does not parse (a build defect).
  static Result<CrashReporter> start(std::string_view dsn, std::string release);
  bool enabled() const { return endpoint_.has_value(); }
  // Sends one fatal event and waits (a few seconds at most) for it to leave. Best effort.
  void report_fatal(std::string_view message) const;

 private:
  std::optional<CrashEndpoint> endpoint_;
  std::string release_;
};

// The setup hook as start-up registers it: an error that `setup` answers is reported like the other
// unrecoverable start-up failures, with the message the shell then ends the program with.
std::function<Status(App&)> reporting_setup_failures(const CrashReporter& crash, std::function<Status(App&)> setup);

}  // namespace nuvelo
