/*
 * Sends fatal start-up failures to a crash endpoint. CrashReporter::start parses the endpoint text
 * once and leaves the reporter off when that text is empty. report_fatal builds one JSON event per
 * call and posts it through a five-second client. reporting_setup_failures wraps a setup hook so
 * that a failing status is reported first and then returned unchanged.
 */
#include "main/crash_report.h"

#include <nlohmann/json.hpp>
#include <random>

#include "base/http.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/time.h"
#include "build_config.h"

namespace nuvelo {

const std::string& init_release_name() {
  // A function-local static: built on the first call and shared by every later one.
  static const std::string release = std::string("nuvelo-desktop@") + build::kVersion;
  return release;
}

Result<CrashEndpoint> parse_crash_endpoint(std::string_view dsn) {
  const size_t scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return fail("crash endpoint without a scheme");
  const std::string_view scheme = dsn.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http") return fail("crash endpoint scheme must be https");
  std::string_view rest = dsn.substr(scheme_end + 3);
  const size_t at = rest.find('@');
  const size_t slash = rest.find('/');
  // The key is the text before the first '@'. That '@' must come before the first '/' and must not
  // be at the start, so an empty key is refused, and so is an '@' that appears only after the
  // first '/'.
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash || at == 0)
    return fail("crash endpoint without a public key");
  const std::string_view key = rest.substr(0, at);
  const std::string_view host = rest.substr(at + 1, slash - at - 1);
  // The project is everything after the first '/' and must be digits only. For a rest of "k@h/42",
  // the key is "k", the host is "h", and the store URL ends in "/h/api/42/store/".
  const std::string_view project = rest.substr(slash + 1);
  if (host.empty() || project.empty() || project.find_first_not_of("0123456789") != std::string_view::npos)
    return fail("crash endpoint without a host or a numeric project");
  return CrashEndpoint{std::string(scheme) + "://" + std::string(host) + "/api/" + std::string(project) + "/store/",
                       std::string(key)};
}

Result<CrashReporter> CrashReporter::start(std::string_view dsn, std::string release) {
  CrashReporter reporter;
  reporter.release_ = std::move(release);
  // An empty endpoint gives a disabled reporter that still keeps the release.
  if (dsn.empty()) return reporter;
  auto endpoint = parse_crash_endpoint(dsn);
  if (!endpoint) return fail(endpoint.error());
  reporter.endpoint_ = std::move(*endpoint);
  return reporter;
}

void CrashReporter::report_fatal(std::string_view message) const {
  if (!endpoint_) return;
  std::mt19937_64 rng{std::random_device{}()};
  // 33 bytes: two 64-bit values printed as 16 hex digits each, plus the terminating null.
  char id[33];
  std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  const nlohmann::json event = {
      {"event_id", id},
      {"timestamp", rfc3339_utc(std::chrono::system_clock::now())},
      {"level", "fatal"},
      {"platform", "native"},
      {"release", release_},
      {"message", lossy_utf8(message)},
  };
  auto client = HttpClient::create(std::chrono::seconds(5));
  // A client that cannot be built drops the event silently, and so does a failed post, whose
  // result is discarded.
  if (!client) return;
  (void)client->post_json(endpoint_->store_url, json_text_sorted(event),
                          {{"x-crash-auth", "key=" + endpoint_->public_key + ", client=" + release_}});
}

std::function<Status(App&)> reporting_setup_failures(const CrashReporter& crash, std::function<Status(App&)> setup) {
  return [&crash, setup = std::move(setup)](App& app) -> Status {
    Status status = setup(app);
    if (!status) crash.report_fatal(setup_failure_message(status.error()));
    return status;
  };
}

}  // namespace nuvelo
