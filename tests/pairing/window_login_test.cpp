/*
 * Tests the window sign-in run. With a stored key it asks the login-token endpoint for a token
 * using a Bearer header. It then checks the main window's cookies for a session cookie and
 * navigates the window to the login address with that token, up to five navigations and six
 * checks. It logs one activity line for success or failure, plus a retry line for each failed
 * navigation. The fixture stores a key and a config pointing at a fake service and creates a
 * hidden main window; login runs the sign-in on a thread while moving a manual clock until it
 * ends. The shared flags show whether a run is going on and whether it signed in. The
 * SessionCookie tests call has_session_cookie directly.
 */
#include "pairing/window_login.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "activity/activity_log.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "fake_service.h"
#include "manual_time.h"
#include "recording_app.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeService;
using testing::RecordingApp;
using testing::RecordingWindow;

// No activity line may ever contain this key.
constexpr std::string_view kKey = "nvk_live_SECRET_key_0123";
// Characters that a percent-encoder would touch: the login page must get the token exactly as issued.
constexpr std::string_view kToken = "tok+en/Zz9=";
// The session cookie under its prefixed name, for the host the fake service runs on.
const Cookie kSession{"__Secure-next-auth.session-token", "s", "127.0.0.1", "/"};

// The run looks the window up by the label "main". It is created hidden.
WindowSpec main_window_spec(std::string url) {
  WindowSpec spec;
  spec.label = "main";
  spec.url = std::move(url);
  spec.visible = false;
  return spec;
}

class WindowLoginTest : public ::testing::Test {
 protected:
  // The config, the key and the window are all in place before any test starts a run. A failed
  // ASSERT here ends the test.
  void SetUp() override {
    configure(service.base_url());
    ASSERT_TRUE(write_api_key(app, kKey));
    ASSERT_TRUE(app.create_window(main_window_spec(service.base_url())));
    window = app.recording_window("main");
  }

  // Default settings with only api_base changed. Calling it again replaces the base for the next
  // run.
  void configure(std::string api_base) {
    AppConfig config = default_settings();
    config.api_base = std::move(api_base);
    ASSERT_TRUE(save_app_config(app, config));
  }
  void answer_token(FakeAnswer answer) {
    service.on("POST", "/api/v1/desktop/login-token", std::move(answer));
  }
  // The token is appended unencoded.
  std::string login_url() const { return service.base_url() + "/desktop/login?token=" + std::string(kToken); }

  // Activity lines, oldest first.
  std::vector<json> lines() {
    // Returns at most 100 lines, newest first.
    auto newest_first = read_recent_activity(app, 100);
    std::reverse(newest_first.begin(), newest_first.end());
    return newest_first;
  }
  // The line without its time stamp, for comparing whole lines.
  std::vector<json> lines_without_ts() {
    auto all = lines();
    // The time stamp differs from run to run.
    for (auto& l : all) l.erase("ts");
    return all;
  }
  // An expected line. file holds the base address without trailing slashes, and keys in extra
  // override those with the same name.
  json line(std::string_view event, json extra) {
    json l = {{"event", event}, {"file", service.base_url()}};
    l.update(extra);
    return l;
  }
  std::vector<std::string> navigations() const {
    std::vector<std::string> out;
    // "navigate " is nine characters, so substr(9) leaves the address.
    for (const auto& c : window->calls())
      if (c.starts_with("navigate ")) out.push_back(c.substr(9));
    return out;
  }
  // Each "cookies" call is one session check.
  size_t cookie_checks() const { return std::ranges::count(window->calls(), std::string("cookies")); }

  // A shared pointer, because start_window_login takes the flags that way.
  std::shared_ptr<WindowLoginFlags> flags = std::make_shared<WindowLoginFlags>();
  testing::TempHome home;
  FakeService service;
  // The run's waits (before the first check, between attempts, for a cookie answer) end when the test moves
  // the clock past them.
  RecordingApp app{ManualTime{}};
  std::shared_ptr<RecordingWindow> window;

  // A whole run, its clock moved from one wait to the next until it ends.
  void login(std::stop_token stop = {}) {
    // A run still going after an hour of clock time fails the test. The jthread's destructor then
    // waits for it.
    std::atomic<bool> done = false;
    std::jthread run([&] {
      run_window_login(app, *flags, stop);
      done = true;
    });
    EXPECT_TRUE(testing::advance_until(app.clock(), [&] { return done.load(); }, 1h));
  }
};

TEST_F(WindowLoginTest, CookieAlreadyThereSignsInWithoutNavigating) {
  // Fields besides loginToken are ignored.
  answer_token(FakeAnswer::json(200, R"({"loginToken":"tok+en/Zz9=","extra":[1]})"));
  window->set_cookies(std::vector<Cookie>{{"theme", "dark", "127.0.0.1", "/"}, kSession});

  login();

  EXPECT_TRUE(flags->logged_in);
  EXPECT_FALSE(flags->running);
  // The cookie was already there, so the first check ends the run without navigating.
  EXPECT_TRUE(navigations().empty());
  EXPECT_EQ(cookie_checks(), 1u);
  EXPECT_EQ(lines_without_ts(), std::vector<json>{line("window_login_ok", {{"attempt", 1}})});

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/desktop/login-token");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(requests[0].header_count("authorization"), 1u);
  // The token request carries the key in exactly one authorization header and sends no body.
  EXPECT_EQ(requests[0].body_size, 0u);
}

TEST_F(WindowLoginTest, NavigatesWithTheSameTokenUntilTheCookieAppears) {
  // After how many navigations the cookie shows up, and the line that the run ends with.
  const struct {
    int cookie_after;
    json attempt;
  } cases[] = {{1, 2}, {4, 5}, {5, "final"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie_after);
    // The flags persist across cases, so the previous case's sign-in is cleared.
    flags->logged_in = false;
    window->set_cookies(std::vector<Cookie>{});
    answer_token(FakeAnswer::json(200, R"({"loginToken":"tok+en/Zz9="})"));
    int navigated = 0;
    window->set_on_navigate([&](const std::string&) {
      if (++navigated == c.cookie_after) window->set_cookies(std::vector<Cookie>{kSession});
    });
    const size_t before = window->calls().size();

    login();

    EXPECT_TRUE(flags->logged_in);
    EXPECT_EQ(navigated, c.cookie_after);
    const auto calls = window->calls();
    std::vector<std::string> expected;
    for (int i = 0; i < c.cookie_after; ++i)
      expected.insert(expected.end(), {"cookies", "navigate " + login_url()});
    expected.push_back("cookies");
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), expected);
    EXPECT_EQ(lines_without_ts().back(), line("window_login_ok", {{"attempt", c.attempt}}));
  }
}

TEST_F(WindowLoginTest, GivesUpAfterFiveNavigationsAndSixChecks) {
  answer_token(FakeAnswer::json(200, R"({"loginToken":"tok+en/Zz9="})"));
  // A cookie whose name holds only part of the session cookie's name is not the session.
  window->set_cookies(std::vector<Cookie>{{"next-auth.session", "x", "127.0.0.1", "/"},
                                          {"next-auth.csrf-token", "y", "127.0.0.1", "/"}});

  login();

  EXPECT_FALSE(flags->logged_in);
  EXPECT_FALSE(flags->running);
  EXPECT_EQ(navigations(), std::vector<std::string>(5, login_url()));
  // Five navigations, each followed by a check, plus the check before the first navigation.
  EXPECT_EQ(cookie_checks(), 6u);
  EXPECT_EQ(lines_without_ts(),
            std::vector<json>{line("window_login_failed", {{"error", "no session cookie after retries"}})});
}

TEST_F(WindowLoginTest, TokenRequestFailuresEndTheRunWithTheirLine) {
  const struct {
    std::string name;
    FakeAnswer answer;
    json expected;  // the extra keys; a null "error" means any non-empty text
  } cases[] = {
      {"refused key", FakeAnswer::json(401, R"({"loginToken":"tok"})"), {{"http_status", 401}}},
      {"server error",
       FakeAnswer{.status = 503, .body = "busy", .headers = {{"content-type", "text/plain"}}},
       {{"http_status", 503}}},
      {"redirect",
       FakeAnswer{.status = 302, .headers = {{"location", "http://127.0.0.1:1/x"}}},
       {{"http_status", 302}}},
      {"empty object", FakeAnswer::json(200, "{}"), {{"error", "no token"}}},
      {"number token", FakeAnswer::json(201, R"({"loginToken":5})"), {{"error", "no token"}}},
      {"null token", FakeAnswer::json(200, R"({"loginToken":null})"), {{"error", "no token"}}},
      {"not JSON",
       FakeAnswer{.status = 200, .body = "<html>", .headers = {{"content-type", "text/html"}}},
       {{"error", "no token"}}},
      {"array", FakeAnswer::json(200, R"([{"loginToken":"tok"}])"), {{"error", "no token"}}},
      {"connection dropped", FakeAnswer::dropped(), {{"error", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log, so each case finds exactly its own one line.
    std::filesystem::remove_all(home.logs());
    answer_token(c.answer);

    login();

    EXPECT_FALSE(flags->logged_in);
    // A failed token request ends the run before the first check.
    EXPECT_TRUE(window->calls().empty()) << "no cookie check and no navigation";
    const auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["event"], "window_login_failed");
    EXPECT_EQ(all[0]["file"], service.base_url());
    if (c.expected.contains("error") && c.expected["error"].is_null()) {
      ASSERT_TRUE(all[0]["error"].is_string());
      EXPECT_FALSE(all[0]["error"].get<std::string>().empty());
      // event, file, error and one more key, so the line carries nothing else, such as the key.
      EXPECT_EQ(all[0].size(), 4u);
    } else {
      json l = all[0];
      l.erase("ts");
      EXPECT_EQ(l, line("window_login_failed", c.expected));
    }
  }
  EXPECT_FALSE(flags->running);
}

TEST_F(WindowLoginTest, UnreachableServiceIsLoggedWithTheClientsText) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::closed_local_port());
  // Only the slashes are dropped from the base, so the line's file is the bare closed address.
  configure(base + "///");

  login();

  const auto all = lines();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["event"], "window_login_failed");
  EXPECT_EQ(all[0]["file"], base);
  EXPECT_TRUE(all[0]["error"].is_string());
  // The client's error text must not carry the key.
  EXPECT_EQ(all[0].dump().find(kKey), std::string::npos);
}

TEST_F(WindowLoginTest, TrailingSlashesOfTheServiceBaseAreDropped) {
  configure(service.base_url() + "//");
  answer_token(FakeAnswer::json(200, R"({"loginToken":"tok+en/Zz9="})"));
  window->set_on_navigate([&](const std::string&) { window->set_cookies(std::vector<Cookie>{kSession}); });

  login();

  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/api/v1/desktop/login-token");
  EXPECT_EQ(navigations(), std::vector<std::string>{login_url()});
  // The cookie appears on the first navigation, so the second check succeeds.
  EXPECT_EQ(lines_without_ts(), std::vector<json>{line("window_login_ok", {{"attempt", 2}})});
}

TEST_F(WindowLoginTest, NavigationFailuresAreLoggedAndTheAttemptsGoOn) {
  answer_token(FakeAnswer::json(200, R"({"loginToken":"tok+en/Zz9="})"));
  // The shell's text may quote the address; the token in it must not reach the log.
  window->set_navigate_error("could not load " + login_url());
  int navigated = 0;
  window->set_on_navigate([&](const std::string&) {
    // The hook still runs when navigation fails, so the third attempt sets the cookie.
    if (++navigated == 3) window->set_cookies(std::vector<Cookie>{kSession});
  });

  login();

  const auto all = lines_without_ts();
  ASSERT_EQ(all.size(), 4u);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto& l = all[attempt - 1];
    EXPECT_EQ(l["event"], "window_login_retry");
    EXPECT_EQ(l["attempt"], attempt);
    const std::string error = l["error"];
    EXPECT_TRUE(error.starts_with("could not load " + service.base_url() + "/desktop/login?token=")) << error;
    // The token is cut from the error text, while the address up to "token=" is kept.
    EXPECT_EQ(error.find(kToken), std::string::npos) << error;
  }
  // Three failed navigations each logged a retry line; the fourth check finds the cookie.
  EXPECT_EQ(all[3], line("window_login_ok", {{"attempt", 4}}));
  EXPECT_TRUE(flags->logged_in);
}

TEST_F(WindowLoginTest, MissingMainWindowEndsTheRunSilently) {
  answer_token(FakeAnswer::json(200, R"({"loginToken":"tok+en/Zz9="})"));
  // Gone during the attempts...
  int navigated = 0;
  window->set_on_navigate([&](const std::string&) {
    // Removing the window during a navigation makes the next check find no main window.
    if (++navigated == 2) app.forget_window("main");
  });
  login();
  EXPECT_EQ(navigated, 2);
  EXPECT_FALSE(flags->logged_in);
  EXPECT_FALSE(flags->running);
  EXPECT_TRUE(lines().empty());

  // ...and missing from the start.
  login();
  // With no window from the start, the run still requests a token and then ends without a line.
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(flags->running);
}

TEST_F(WindowLoginTest, NoStoredKeySendsAndLogsNothing) {
  // Without a key the run ends before any request.
  erase_api_key(app);
  answer_token(FakeAnswer::json(200, R"({"loginToken":"tok"})"));
  login();
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(window->calls().empty());
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(flags->running);
}

TEST_F(WindowLoginTest, OnlyOneRunAtATime) {
  // The first run waits for its token; a second start meanwhile ends at once without a request or a line.
  answer_token(FakeAnswer{.status = 200, .body = R"({"loginToken":"tok+en/Zz9="})", .delay = 500ms});
  window->set_cookies(std::vector<Cookie>{kSession});
  std::atomic<bool> first_done = false;
  // A plain thread, because this test moves the clock itself after the other starts.
  std::thread first([&] {
    run_window_login(app, *flags);
    first_done = true;
  });
  ASSERT_TRUE(service.wait_for_requests(1));
  // running is set for as long as the first run lasts.
  EXPECT_TRUE(flags->running);

  run_window_login(app, *flags);  // ends at once, without waiting on the clock
  // The start goes through the app's tasks; join_tasks waits for it, so the count below sees its
  // effect.
  start_window_login(app, flags);
  app.join_tasks();
  EXPECT_EQ(service.request_count(), 1u);
  EXPECT_TRUE(lines().empty());

  ASSERT_TRUE(testing::advance_until(app.clock(), [&] { return first_done.load(); }, 1h));
  first.join();
  EXPECT_EQ(lines_without_ts(), std::vector<json>{line("window_login_ok", {{"attempt", 1}})});
  EXPECT_FALSE(flags->running);

  // Once it has ended, the next start runs again.
  login();
  EXPECT_EQ(service.request_count(), 2u);
}

TEST_F(WindowLoginTest, StopRequestEndsTheRunWithoutALine) {
  answer_token(FakeAnswer::json(200, R"({"loginToken":"tok+en/Zz9="})"));
  std::stop_source stop;
  // The stop comes during the first navigation, so the run ends before its next check.
  window->set_on_navigate([&](const std::string&) { stop.request_stop(); });
  login(stop.get_token());
  EXPECT_EQ(navigations().size(), 1u);
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(flags->running);
}

// A window whose cookie requests the shell never answers, or drops without answering.
class SilentWindow : public Window {
 public:
  explicit SilentWindow(bool drop) : drop_(drop) {}
  std::string label() const override { return "main"; }
  void show() override {}
  void hide() override {}
  void unminimize() override {}
  void set_focus() override {}
  void navigate(std::string) override {}
  void close() override {}
  void cookies_for(std::string, std::function<void(std::optional<std::vector<Cookie>>)> done) override {
    // When dropping, the callback is destroyed uncalled as soon as this returns.
    if (!drop_) kept_ = std::move(done);
  }

 private:
  bool drop_;
  std::function<void(std::optional<std::vector<Cookie>>)> kept_;
};

TEST(SessionCookie, RecognisesTheSessionCookieByItsName) {
  const struct {
    std::optional<std::vector<std::string>> names;  // none: the cookies could not be read
    bool found;
  } cases[] = {
      {std::vector<std::string>{"next-auth.session-token"}, true},
      {std::vector<std::string>{"__Secure-next-auth.session-token"}, true},
      {std::vector<std::string>{"next-auth.session-token.0", "next-auth.session-token.1"}, true},
      {std::vector<std::string>{"a", "b", "__Host-next-auth.session-token"}, true},
      {std::vector<std::string>{"next-auth.session", "session-token", "next-auth.csrf-token"}, false},
      {std::vector<std::string>{"NEXT-AUTH.SESSION-TOKEN"}, false},
      {std::vector<std::string>{}, false},
      {std::nullopt, false},
  };
  const Clock clock{ManualTime{}};  // each window answers at once: no time passes
  for (const auto& c : cases) {
    RecordingWindow window(main_window_spec("http://127.0.0.1/"));
    if (c.names) {
      std::vector<Cookie> cookies;
      for (const auto& n : *c.names) cookies.push_back({n, "v", "127.0.0.1", "/"});
      window.set_cookies(cookies);
    } else {
      window.set_cookies(std::nullopt);
    }
    EXPECT_EQ(has_session_cookie(window, "http://127.0.0.1/", clock), c.found)
        << (c.names ? c.names->size() : 99);
  }
}

TEST(SessionCookie, LostAnswersCountAsNoCookie) {
  // Never answered: no cookie once the 10 s limit has passed, not before.
  const Clock clock{ManualTime{}};
  SilentWindow never_answers(false);
  // -1 marks a check that has not returned yet.
  std::atomic<int> found = -1;
  std::jthread check([&] { found = has_session_cookie(never_answers, "http://127.0.0.1/", clock) ? 1 : 0; });
  ASSERT_TRUE(clock.await_waiting(1));
  clock.advance(9s);
  // Waiting again makes sure the check is still blocked after 9 s, not merely not yet scheduled.
  ASSERT_TRUE(clock.await_waiting(1));
  EXPECT_EQ(found, -1);
  clock.advance(1s);
  check.join();
  // At 10 s the unanswered check returns false.
  EXPECT_EQ(found, 0);

  // Dropped unanswered: no need to wait out the limit, even on the real clock.
  SilentWindow drops(true);
  // A dropped callback ends the wait at once, so the real clock adds no delay.
  EXPECT_FALSE(has_session_cookie(drops, "http://127.0.0.1/", system_clock()));

  // A stop request ends the wait, with time standing still.
  std::stop_source stop;
  found = -1;
  check = std::jthread([&] {
    found = has_session_cookie(never_answers, "http://127.0.0.1/", clock, stop.get_token()) ? 1 : 0;
  });
  ASSERT_TRUE(clock.await_waiting(1));
  // The stop ends the wait while the clock is not moved.
  stop.request_stop();
  check.join();
  EXPECT_EQ(found, 0);
}

}  // namespace
}  // namespace nuvelo
