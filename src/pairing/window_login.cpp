/*
 * Signs the main window in to the service. run_window_login gets a login token with the stored API
 * key, then alternates has_session_cookie, which waits a limited time on the shell's cookie
 * callback, with try_navigate to the login page until the cookie appears or the attempts run out.
 * `running` in WindowLoginFlags blocks a second run and `logged_in` records success; results go
 * only to activity lines.
 */
#include "pairing/window_login.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "base/http.h"
#include "base/json.h"
#include "base/url.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "runtime/service_paths.h"
#include "runtime/windows.h"

namespace nuvelo {

namespace {

using namespace std::chrono_literals;

// The limit on the token request, then the pause before the first check, the pause after each
// navigation, the number of attempts, and how long one cookie query may stay unanswered.
constexpr auto kTokenTimeout = 20s;
constexpr auto kFirstWait = 2s;
constexpr auto kAttemptWait = 3500ms;
constexpr int kAttempts = 5;
constexpr auto kCookieAnswerLimit = 10s;

// The token from the service's answer; none when the body is not JSON or has no text `loginToken`.
std::optional<std::string> login_token(std::string_view body) {
  const auto value = parse_json_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  const JsonValue* token = value->find("loginToken");
  if (!token || !token->is_string()) return std::nullopt;
  return token->text;
}

// The shell's error text for a navigation, with the token taken out: it must never reach the log.
std::string without_token(std::string text, std::string_view token) {
  if (token.empty()) return text;
  // The next search starts just past the three-character mask, so each copy is replaced once: with
  // token "abc", "x?token=abc" becomes "x?token=***".
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 3))
    text.replace(at, token.size(), "***");
  return text;
}

struct RunningFlag {
  WindowLoginFlags& flags;
  ~RunningFlag() { flags.running.store(false, std::memory_order_release); }
};

}  // namespace

bool has_session_cookie(Window& window, const std::string& url, const Clock& clock, std::stop_token stop) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable_any ready;
    bool done = false;
    bool found = false;
    void set(bool value) {
      {
        std::lock_guard lock(mutex);
        if (done) return;
        done = true;
        found = value;
      }
      ready.notify_all();
    }
  };
  // Answers "no cookie" as soon as the shell drops the request without calling it back.
  struct Unanswered {
    std::shared_ptr<Answer> answer;
    // Runs when the callback is destroyed, whether it was called or not; after a real answer,
    // `done` makes this false a no-op.
    ~Unanswered() { answer->set(false); }
  };
  auto answer = std::make_shared<Answer>();
  auto unanswered = std::make_shared<Unanswered>(answer);
  window.cookies_for(url, [answer, unanswered](std::optional<std::vector<Cookie>> cookies) {
    bool found = false;
    if (cookies)
      for (const auto& c : *cookies) found = found || c.name.find(kSessionCookieName) != std::string::npos;
    answer->set(found);
  });
  // Leaves the callback as the only owner of Unanswered, so its destructor fires once the shell
  // lets go of the callback.
  unanswered.reset();
  std::unique_lock lock(answer->mutex);
  // Ends on the answer, after 10 s on `clock`, or on a stop request; in the last two cases `done`
  // stays false and the result is false.
  clock.wait_until(answer->ready, lock, clock.now() + kCookieAnswerLimit, stop, [&] { return answer->done; });
  return answer->done && answer->found;
}

void run_window_login(App& app, WindowLoginFlags& flags, std::stop_token stop) {
  // Only one run at a time: a call made while another run is going returns at once.
  if (flags.running.exchange(true, std::memory_order_acq_rel)) return;
  const RunningFlag clear_on_return{flags};

  const auto key = read_api_key(app);
  if (!key) return;
  const std::string base = service_base(load_app_config(app));
  const auto log = [&](std::string_view event, nlohmann::json extra) {
    append_activity(app, event, base, extra);
  };

  auto client = HttpClient::create(kTokenTimeout);
  if (!client) return;
  HttpRequest request;
  request.method = "POST";
  request.url = base + std::string(kLoginTokenPath);
  request.headers = {{"authorization", bearer(*key)}};
  request.stop = stop;
  const auto answer = client->request(request);
  // A stopped request ends the run without an activity line, even if it also failed.
  if (stop.stop_requested()) return;
  if (!answer) {
    log("window_login_failed", {{"error", answer.error().text}});
    return;
  }
  if (answer->status < 200 || answer->status > 299) {
    log("window_login_failed", {{"http_status", answer->status}});
    return;
  }
  const auto token = login_token(answer->body);
  if (!token) {
    log("window_login_failed", {{"error", "no token"}});
    return;
  }

  // The token goes in exactly as the service gave it; the login page reads it back from the query.
  const std::string login_url = base + std::string(kLoginPagePath) + "?token=" + *token;
  const auto base_url = parse_url(base);
  if (!parse_url(login_url) || !base_url) return;
  const std::string cookie_url = base_url->href();

  if (!app.clock().sleep_for(kFirstWait, stop)) return;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const auto window = app.window(kMainWindowLabel);
    if (!window) return;
    // The cookie is checked before each navigation, so a window that is already signed in keeps
    // its page.
    if (has_session_cookie(*window, cookie_url, app.clock(), stop)) {
      flags.logged_in.store(true, std::memory_order_release);
      log("window_login_ok", {{"attempt", attempt}});
      return;
    }
    if (stop.stop_requested()) return;
    // A failed navigation is logged with the token masked, and the loop goes on to the next wait.
    if (const auto sent = window->try_navigate(login_url); !sent)
      log("window_login_retry", {{"attempt", attempt}, {"error", without_token(sent.error(), *token)}});
    if (!app.clock().sleep_for(kAttemptWait, stop)) return;
  }

  // One more check after the last wait, because the fifth navigation gets no check inside the
  // loop.
  const auto window = app.window(kMainWindowLabel);
  if (window && has_session_cookie(*window, cookie_url, app.clock(), stop)) {
    flags.logged_in.store(true, std::memory_order_release);
    log("window_login_ok", {{"attempt", "final"}});
    return;
  }
  if (stop.stop_requested()) return;
  log("window_login_failed", {{"error", "no session cookie after retries"}});
}

void start_window_login(App& app, std::shared_ptr<WindowLoginFlags> flags) {
  // The lambda owns `flags`, which keeps it alive for the whole run; `app` is held by reference,
  // which relies on exit stopping and joining spawned tasks.
  app.spawn([&app, flags = std::move(flags)](std::stop_token stop) { run_window_login(app, *flags, stop); });
}

}  // namespace nuvelo
